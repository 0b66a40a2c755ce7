// The system's cryptographic random source. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "errors/error.h"

namespace kovra::crypto {

// Fills `out` with random bytes; fails with "random source failure".
Status RandomBytes(std::span<uint8_t> out);
Result<std::vector<uint8_t>> RandomBytes(size_t n);

}  // namespace kovra::crypto

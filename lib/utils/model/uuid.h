// Random (version 4) UUIDs, which name the agents' ephemeral keys.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "errors/error.h"

namespace kovra::model {

// A new random UUID in its usual text form: 36 characters of lower-case hex
// digits and hyphens. When the random source fails, logs
// "ERROR: Failed to generate UUID!: <cause>" as an error line and returns
// the cause.
Result<std::string> UUIDv4();

// The 16 bytes of a new random UUID (version and variant bits set).
Result<std::array<uint8_t, 16>> UUIDv4Bytes();

}  // namespace kovra::model

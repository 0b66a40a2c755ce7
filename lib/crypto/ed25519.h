// Ed25519 signature verification (RFC 8032).
#pragma once

#include <cstdint>
#include <span>

#include "errors/error.h"

namespace kovra::crypto {

// Checks a 64-byte signature over `message` with a 32-byte public key.
Status VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature);

}  // namespace kovra::crypto

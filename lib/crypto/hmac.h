// HMAC with SHA-256 (RFC 2104).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kovra::crypto {

// The 32-byte HMAC-SHA256 of `data` under `key`.
std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// Constant-time comparison of two byte strings (false when lengths differ).
bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kovra::crypto

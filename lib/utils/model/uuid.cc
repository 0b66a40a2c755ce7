/*
 * Draws 16 random bytes, overwrites the six bits that mark a version 4 UUID and formats the rest
 * as hyphenated hex, passing a failure of the random source on to the caller.
 */
#include "utils/model/uuid.h"

#include <array>
#include <cstdint>

#include "crypto/random.h"
#include "encoding/hex.h"
#include "utils/logging/logger.h"

namespace kovra::model {

Result<std::array<uint8_t, 16>> UUIDv4Bytes() {
  std::array<uint8_t, 16> b{};
  if (Status st = crypto::RandomBytes(b); !st) return std::unexpected(st.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

Result<std::string> UUIDv4() {
  auto b = UUIDv4Bytes();
  if (!b) {
    logging::Errorf("ERROR: Failed to generate UUID!: {}", b.error().Message());
    return std::unexpected(b.error());
  }
  // Sixteen bytes give 32 digits, cut 8-4-4-4-12.
  std::string hex = encoding::EncodeHex(*b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace kovra::model

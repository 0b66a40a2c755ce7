// PEM armour (RFC 7468): "-----BEGIN <label>-----", Base64 body,
// "-----END <label>-----".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::crypto {

struct PemBlock {
  std::string label;           // e.g. "CERTIFICATE"
  std::vector<uint8_t> bytes;  // the decoded body
};

// Writes one block with 64-character lines and a final line feed.
std::string EncodePem(std::string_view label, std::span<const uint8_t> der);

// Every block of the text, in order, or the first `max_blocks` of them (the
// text after the last one taken is not looked at); text outside blocks and
// encapsulated headers ("Proc-Type: ...") before a body are skipped. Fails
// with "invalid PEM block" when a block is unterminated, its END label
// differs or its body is not Base64. No block at all gives an empty list.
Result<std::vector<PemBlock>> DecodePem(std::string_view text, size_t max_blocks = SIZE_MAX);

}  // namespace kovra::crypto

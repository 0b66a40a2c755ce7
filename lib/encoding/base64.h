// Base64 (RFC 4648) in the four forms the system uses: the standard and the
// URL-safe alphabet, each padded with "=" or unpadded.
//
// Decoding is strict about the alphabet and the padding of the chosen form;
// line feeds and carriage returns are skipped, as in PEM bodies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::encoding {

enum class Base64 {
  kStd,     // standard alphabet, padded
  kRawStd,  // standard alphabet, unpadded
  kUrl,     // URL-safe alphabet, padded
  kRawUrl,  // URL-safe alphabet, unpadded
};

std::string EncodeBase64(std::span<const uint8_t> data, Base64 form);
std::string EncodeBase64(std::string_view data, Base64 form);

// Fails with "illegal base64 data at input byte %d".
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64 form);

}  // namespace kovra::encoding

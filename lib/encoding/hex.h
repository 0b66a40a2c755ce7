// Hexadecimal text of byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::encoding {

// Two lower-case digits per byte, nothing between them.
std::string EncodeHex(std::span<const uint8_t> data);
// Two upper-case digits per byte, bytes joined by `separator` (e.g. "AB CD").
std::string EncodeHexUpper(std::span<const uint8_t> data, std::string_view separator = "");

// The value of one hex digit of either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either case is accepted. Fails with "invalid hex byte at input byte %d" or
// "odd length hex string".
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

// A dump of the bytes in the common layout: an 8-digit hex offset, sixteen
// bytes per line in hex (an extra blank after the eighth), and their printable
// characters between bars; every line ends with a line feed.
//   00000000  73 73 68 2d 72 73 61 00  00 00 03 01 00 01 00 00  |ssh-rsa.........|
std::string HexDump(std::span<const uint8_t> data);

}  // namespace kovra::encoding

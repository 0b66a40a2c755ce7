/*
 * Writes bytes as hex digits, high nibble first, and reads such digits back. Both encoders and the
 * dump index a 16-character digit string with each nibble, while decoding goes through
 * HexDigitValue, which accepts either case. Decoding stops at the first bad digit and returns no
 * partial bytes.
 */
#include "encoding/hex.h"

#include <fmt/format.h>

namespace kovra::encoding {
namespace {

constexpr std::string_view kLower = "0123456789abcdef";
constexpr std::string_view kUpper = "0123456789ABCDEF";

}  // namespace

std::string EncodeHex(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kLower[b >> 4]);
    out.push_back(kLower[b & 15]);
  }
  return out;
}

std::string EncodeHexUpper(std::span<const uint8_t> data, std::string_view separator) {
  std::string out;
  out.reserve(data.size() * (2 + separator.size()));
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.append(separator);
    out.push_back(kUpper[data[i] >> 4]);
    out.push_back(kUpper[data[i] & 15]);
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  // Testing i + 1 leaves the last digit of an odd-length text unread here; it is handled after the
  // loop.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]);
    if (hi < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i));
    const int lo = HexDigitValue(text[i + 1]);
    if (lo < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    // A bad last character takes precedence over the length: "abg" reports byte 2, "abc" the odd
    // length.
    if (HexDigitValue(text.back()) < 0) {
      return Fail(fmt::format("invalid hex byte at input byte {}", text.size() - 1));
    }
    return Fail("odd length hex string");
  }
  return out;
}

std::string HexDump(std::span<const uint8_t> data) {
  std::string out;
  for (size_t line = 0; line < data.size(); line += 16) {
    out += fmt::format("{:08x}  ", line);
    std::string chars;
    // Runs through all 16 columns even on a short last line; a missing byte takes three blanks,
    // the width of two digits and a space, which keeps the bars aligned.
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        const uint8_t b = data[line + i];
        out.push_back(kLower[b >> 4]);
        out.push_back(kLower[b & 15]);
        out.push_back(' ');
        chars.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
      } else {
        out.append("   ");
      }
      if (i == 7) out.push_back(' ');
    }
    out += " |" + chars + "|\n";
  }
  return out;
}

}  // namespace kovra::encoding

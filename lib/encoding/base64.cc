/*
 * Converts between bytes and Base64 text by looking up six-bit groups: encoding indexes one of two
 * 64-character alphabets, decoding indexes a reverse table built from the same alphabet at compile
 * time. The chosen form is split into two independent questions, which alphabet and whether
 * padding is used, and both directions ask them the same way. Decoding gathers symbols in an
 * accumulator, emits three bytes per four symbols, and settles padding and a short last group
 * after the loop.
 */
#include "encoding/base64.h"

#include <array>
#include <fmt/format.h>

namespace kovra::encoding {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr bool isUrl(Base64 form) { return form == Base64::kUrl || form == Base64::kRawUrl; }
constexpr bool isPadded(Base64 form) { return form == Base64::kStd || form == Base64::kUrl; }

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet: entry c holds the six-bit value of character c, or -1 when c is not in it.
// Zero can't mark a missing entry, because it is the value of "A".
constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = makeTable(kUrlAlphabet);

Error illegalAt(size_t pos) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", pos));
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data, Base64 form) {
  const std::string_view alphabet = isUrl(form) ? kUrlAlphabet : kStdAlphabet;
  const bool pad = isPadded(form);
  std::string out;
  // Rounds up to whole groups of four, so the unpadded forms may reserve up to two characters more
  // than they use.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  // One byte left gives 8 bits, spread over two symbols with zeros below: "f" is 0x66, whose
  // groups 011001 and 100000 are 25 and 32, so "Zg".
  if (rest == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::string EncodeBase64(std::string_view data, Base64 form) {
  return EncodeBase64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), form);
}

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64 form) {
  const DecodeTable& table = isUrl(form) ? kUrlTable : kStdTable;
  const bool pad = isPadded(form);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);

  uint32_t acc = 0;
  int count = 0;         // symbols in the current quantum
  size_t pad_seen = 0;   // "=" characters seen
  size_t last_pos = 0;   // input position of the last symbol or "="
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    // Skipped line breaks still advance pos, so reported offsets count bytes of the raw text.
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only in padded forms, only after two or three symbols.
      if (!pad || count < 2) return std::unexpected(illegalAt(pos));
      ++pad_seen;
      last_pos = pos;
      if (count + static_cast<int>(pad_seen) > 4) return std::unexpected(illegalAt(pos));
      continue;
    }
    if (pad_seen > 0) return std::unexpected(illegalAt(pos));  // data after padding
    const int8_t v = table[c];
    if (v < 0) return std::unexpected(illegalAt(pos));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    last_pos = pos;
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      // Back at zero, a "=" right after a full quantum fails the count < 2 test, as in "Zm9v=".
      count = 0;
    }
  }
  // A single symbol carries 6 bits, too few for a byte.
  if (count == 1) return std::unexpected(illegalAt(last_pos));
  // A padded form must fill its last quantum: "Zg=" gives 2 + 1 = 3 and is rejected at the end of
  // the text.
  if (pad && count != 0 && count + static_cast<int>(pad_seen) != 4) {
    return std::unexpected(illegalAt(text.size()));
  }
  // Two symbols hold 12 bits, one byte and 4 filler bits; three hold 18, two bytes and 2 filler
  // bits.
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace kovra::encoding

/*
 * Translates between DER bytes and PEM text. DecodePem walks the text line by line with one flag
 * for being inside a block: outside, anything but a BEGIN line is skipped; inside, lines pile up
 * in `body` until the matching END line, when they are decoded together. Text with no block at all
 * gives an empty list, not an error.
 */
#include "crypto/pem.h"

#include "encoding/ascii.h"
#include "encoding/base64.h"

namespace kovra::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The label of a "-----<prefix><label>-----" line, or nothing.
bool armourLabel(std::string_view line, std::string_view prefix, std::string_view* label) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) || line.size() < prefix.size() + kDashes.size()) {
    return false;
  }
  *label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
  return true;
}

}  // namespace

std::string EncodePem(std::string_view label, std::span<const uint8_t> der) {
  const std::string body = encoding::EncodeBase64(der, encoding::Base64::kStd);
  std::string out;
  // The 40 covers the fixed text: 17 characters for the BEGIN line, 15 for the END line and one
  // newline after a short last line.
  out.reserve(body.size() + body.size() / 64 + 2 * label.size() + 40);
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64).push_back('\n');
  }
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

Result<std::vector<PemBlock>> DecodePem(std::string_view text, size_t max_blocks) {
  std::vector<PemBlock> blocks;
  bool in_block = false;
  std::string_view label;
  std::string body;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = encoding::TrimAscii(text.substr(0, nl), " \t\r");
    // A last line without a newline is taken whole and ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view found;
    if (!in_block) {
      if (armourLabel(line, kBegin, &found)) {
        in_block = true;
        // `label` points into the caller's text and stays valid, because remove_prefix moves only
        // the view.
        label = found;
        body.clear();
      }
      continue;
    }
    if (armourLabel(line, kEnd, &found)) {
      if (found != label) return Fail("invalid PEM block");
      auto bytes = encoding::DecodeBase64(body, encoding::Base64::kStd);
      if (!bytes) return Fail("invalid PEM block");
      blocks.push_back(PemBlock{std::string(label), std::move(*bytes)});
      if (blocks.size() >= max_blocks) return blocks;  // what follows is not read
      in_block = false;
      continue;
    }
    // Encapsulated headers (RFC 1421, e.g. of encrypted keys) come before
    // the body; they are skipped. A header inside the body is an error.
    if (line.find(':') != std::string_view::npos) {
      if (!body.empty()) return Fail("invalid PEM block");
      continue;
    }
    body.append(line);
  }
  // A BEGIN line whose END never comes, as in truncated text, is an error even if earlier blocks
  // decoded.
  if (in_block) return Fail("invalid PEM block");
  return blocks;
}

}  // namespace kovra::crypto

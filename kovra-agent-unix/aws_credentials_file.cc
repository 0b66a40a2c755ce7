/*
 * Edits credentials text line by line without touching any file. The text is split, each line gets
 * the number of its profile, and the profiles to edit are picked by their marker or, without one,
 * by where a new block would go. One pass then copies, comments out, rewrites or drops each line.
 * An existing block is refreshed during that pass; a new one is spliced in afterwards. The line
 * views point into the caller's text, which has to stay alive during the call.
 */
#include "kovra-agent-unix/aws_credentials_file.h"

#include <array>
#include <set>
#include <vector>

#include "encoding/ascii.h"

namespace kovra::agentunix {
namespace {

constexpr std::string_view kMarker = "# Kovra";
constexpr std::string_view kDefaultProfile = "[default]";
// The order is shared: keyOf returns an index into this array and keyValue switches on the same
// number.
constexpr std::array<std::string_view, 3> kKeys = {"aws_access_key_id", "aws_secret_access_key",
                                                   "aws_session_token"};

// Text with n line feeds gives n + 1 pieces: "a\n" becomes "a" and "", and empty text becomes one
// empty piece. That last piece is what brings a final line feed back when the lines are joined.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// The index of the key a line sets (0..2), or -1.
int keyOf(std::string_view line) {
  // Trimming makes an indented key count as a key, while a commented-out line starts with "#" and
  // does not match.
  const std::string_view trimmed = encoding::TrimAscii(line);
  for (size_t k = 0; k < kKeys.size(); ++k) {
    if (trimmed.starts_with(kKeys[k])) return static_cast<int>(k);
  }
  return -1;
}

std::string_view keyValue(const AwsCredentialsBlock& block, int key) {
  switch (key) {
    case 0: return block.access_key_id;
    case 1: return block.secret_access_key;
    default: return block.session_token;
  }
}

}  // namespace

std::string EditAwsCredentials(std::string_view text, const std::optional<AwsCredentialsBlock>& block) {
  const std::vector<std::string_view> lines = splitLines(text);

  // Profiles: section 0 is what comes before the first header line.
  std::vector<size_t> section(lines.size());
  size_t current = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (encoding::TrimAscii(lines[i]).starts_with('[')) ++current;
    section[i] = current;
  }

  // The profiles the daemon edits: those that hold a marker; without one,
  // the one the new block goes into.
  std::set<size_t> own;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(kMarker)) own.insert(section[i]);
  }
  const bool has_block = !own.empty();
  size_t insert_at = 0;
  if (!has_block) {
    for (size_t i = 0; i < lines.size(); ++i) {
      // No break, so the last match wins. For "[default]", "region=a", "[default]", "region=b"
      // this ends at 3, the index after the second header; 0 means there is no such header.
      if (encoding::TrimAscii(lines[i]).starts_with(kDefaultProfile)) insert_at = i + 1;
    }
    own.insert(insert_at == 0 ? 0 : section[insert_at - 1]);
  }

  std::vector<std::string> out;
  out.reserve(lines.size() + 5);
  bool seen = false;  // the marker of the current profile has passed
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Each profile starts over, so a marker in one does not make the next one's keys count as the
    // block's.
    if (i > 0 && section[i] != section[i - 1]) seen = false;
    if (!own.contains(section[i])) {
      out.emplace_back(line);
      continue;
    }
    if (line.starts_with(kMarker)) {
      seen = true;
      if (block) out.push_back("# Kovra - AWS role " + block->role_name + " - Expires " + block->expires);
      continue;
    }
    const int key = keyOf(line);
    if (key < 0) {
      out.emplace_back(line);
    } else if (!seen) {
      // The "#" goes before the indentation: "  aws_session_token=x" becomes "#
      // aws_session_token=x".
      out.push_back("#" + std::string(line));
    } else if (block) {
      // On removal no branch applies and the line is dropped.
      out.push_back(std::string(kKeys[static_cast<size_t>(key)]) + " = " + std::string(keyValue(*block, key)));
    }
  }

  // Without a marker the pass above wrote exactly one line for each input line, so insert_at is
  // still a valid position in `out`.
  if (!has_block) {
    std::vector<std::string> lines_with_block;
    if (out.size() <= 1) lines_with_block.emplace_back(kDefaultProfile);
    lines_with_block.insert(lines_with_block.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(insert_at));
    if (block) {
      lines_with_block.push_back("# Kovra - AWS role [" + block->role_name + "] - Expires " + block->expires);
      lines_with_block.push_back("aws_access_key_id=" + block->access_key_id);
      lines_with_block.push_back("aws_secret_access_key=" + block->secret_access_key);
      lines_with_block.push_back("aws_session_token=" + block->session_token);
    }
    lines_with_block.insert(lines_with_block.end(), out.begin() + static_cast<std::ptrdiff_t>(insert_at), out.end());
    out = std::move(lines_with_block);
  }

  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '\n';
    result += out[i];
  }
  return result;
}

}  // namespace kovra::agentunix

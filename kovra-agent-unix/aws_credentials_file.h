// The daemon's block in the AWS shared credentials file, as an edit of the
// file's text. The block sits in the "[default]" profile, marked by a comment
// line that starts with "# Kovra" in column 1:
//
//   [default]
//   # Kovra - AWS role [dev-account] - Expires Sunday, 03-Sep-23 22:23:04 UTC
//   aws_access_key_id=ASIA...
//   aws_secret_access_key=...
//   aws_session_token=...
//
// A refresh rewrites it in place as "# Kovra - AWS role dev-account - ..."
// and "aws_access_key_id = ..." (blanks around "="). Within the block's
// profile, key lines before the marker are the user's own and are commented
// out with "#"; key lines after it are the block's. Other profiles are never
// touched. The edit is pure: reading and writing the file is elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::agentunix {

struct AwsCredentialsBlock {
  std::string role_name;
  std::string expires;  // the expiry text shown in the marker line
  std::string access_key_id;
  std::string secret_access_key;  // secret
  std::string session_token;      // secret
};

// The file's text with the block written or refreshed (`block` given) or
// removed (nullopt). Lines split at "\n" and are joined the same way, so a
// final line feed stays; everything the edit does not touch stays byte for
// byte. A new block goes right after the last "[default]" line, or at the
// top of a file that has none (an empty file gets a "[default]" line).
std::string EditAwsCredentials(std::string_view text, const std::optional<AwsCredentialsBlock>& block);

}  // namespace kovra::agentunix

// The token file of kovra-cmd ("~/.kovra/token.json"): the refresh token of
// the last server session and the server's exported cookies, so that the next
// run needs no browser. One compact JSON object, both keys always present:
//
//   {"refresh_token":"...","cookie":"<base64 of the exported cookie list>"}
//
// The file holds a credential: it is only ever written whole, through a new
// file private to the user (0600) that replaces the old one, and a file that
// another user owns or others may read is not trusted.
//
// Several kovra-cmd processes may run at once (one per SSH connection); there
// is no lock, each rewrites the file whole and the last write wins.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::cmd {

struct TokenRecord {
  std::string refresh_token;
  std::string cookie;  // the HTTPS client's exported cookies

  bool operator==(const TokenRecord&) const = default;
};

// The compact JSON form.
std::string EncodeTokenRecord(const TokenRecord& record);
// An empty text reads as both empty. Errors: "failed to decode token file: <reason>".
Result<TokenRecord> DecodeTokenRecord(std::string_view text);

// Reads the file; a missing file reads as both empty. Errors:
//   "failed to read token file: <cause>"
//   "failed to decode token file: <reason>"
//   "token file <path> belongs to another user"
//   "token file <path> is accessible by other users"
Result<TokenRecord> ReadTokenFile(const std::string& path);
// Replaces the file. Errors: "failed to write token file: <cause>".
Status WriteTokenFile(const std::string& path, const TokenRecord& record);

}  // namespace kovra::cmd

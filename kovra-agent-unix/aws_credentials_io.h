// The file-system side of the AWS credentials file: reading it with its
// owner and mode, replacing it whole (a temporary file beside it, renamed
// over it), and the local-time expiry text of the daemon's marker line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::agentunix {

struct CredentialsFileContents {
  std::string path;       // the file itself, symbolic links resolved
  std::string text;
  mode_t mode = 0;        // permission bits
  uid_t owner = 0;
  gid_t group = 0;
};

// Errors read "stat <path>: <reason>", e.g. "stat /home/u/.aws/credentials:
// no such file or directory".
Status StatCredentialsFile(const std::string& path);

// Whether the file exists: false when the path names nothing (or is empty);
// any other failure of the status query is an error as above.
Result<bool> CredentialsFileExists(const std::string& path);

// The whole file and its status; errors as "open <path>: <reason>" and the
// like.
Result<CredentialsFileContents> ReadCredentialsFile(const std::string& path);

// Replaces the file's text so that a crash or a full disk leaves either the
// old or the new file whole: a temporary file in the same directory gets the
// text, the owner and group, and the permission bits `mode`, and is renamed
// over the file. A file the caller may not write is refused ("open <path>:
// permission denied"), as a write in place would be.
Status ReplaceCredentialsFile(const CredentialsFileContents& file, std::string_view text, mode_t mode);

// RFC 850 in the local time zone: "Sunday, 03-Sep-23 22:23:04 UTC".
std::string LocalExpiryText(std::chrono::system_clock::time_point when);

}  // namespace kovra::agentunix

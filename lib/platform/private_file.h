// Files and folders that hold secrets (the agent configuration with its
// signer secret, kovra-cmd's token file): private to the user from the moment
// they exist, and replaced whole, never rewritten in place.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::platform {

// Replaces the file at `path` with `data`: the data goes to a new file in the
// same folder, created with mode 0600, which is flushed to the disk and then
// renamed over `path`. Readers see the old or the new content, never a part;
// the new file has mode 0600 whatever the old one had. On failure the old
// file is left as it was. Errors read "<op> <path>: <errno text>".
Status WritePrivateFile(const std::string& path, std::string_view data);

// Creates `dir` and every missing parent with mode 0700; folders that exist
// are left as they are. Errors read "mkdir <dir>: <errno text>".
Status MakePrivateDirectories(const std::string& dir);

}  // namespace kovra::platform

// Files that hold a user's secrets: written whole, readable and writable by
// the owner only, and replaced in one step, so that a reader sees the old
// content or the new one and never a mix or a loosely protected copy.
//
// Errors read "<op> <path>: <reason>" with op "open", "read", "write",
// "rename" or "mkdir"; when the file (or a folder above it) does not exist
// the reason is ErrNotFound(), found with Is().
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::platform {

// "no such file or directory".
const Error& ErrNotFound();

// The characters that end a folder's name in a path: "/" on POSIX, "\\" and
// "/" on Windows.
std::string_view PathSeparators();

// The whole content of the file at `path`.
Result<std::string> ReadWholeFile(const std::string& path);

// Writes `data` to a new file beside `path` that only the current user can
// read or write, then renames it over `path`. The folder must exist.
Status ReplacePrivateFile(const std::string& path, std::string_view data);

// Creates the folder and every missing folder above it (accessible by
// others for reading on POSIX, mode 0755; inherited access on Windows).
Status MakeDirectories(const std::string& path);

// The same for a folder that holds secrets ("~/.kovra"): every folder it
// creates is exactly 0700 on POSIX, whatever the file-creation mask; folders
// that exist keep their mode. On Windows the folders inherit the profile's
// access, as MakeDirectories makes them.
Status MakePrivateDirectories(const std::string& path);

}  // namespace kovra::platform

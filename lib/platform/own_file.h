// Reading a small file that a request names, safely: never through a
// symbolic link as the last step, never blocking on a FIFO or a device,
// only a regular file that the reading user (or root) owns and that no one
// else may write, and never more than a set size.
#pragma once

#include <cstddef>
#include <string>

#include "errors/error.h"

namespace kovra::platform {

// "no such file or directory": the path names nothing (also when wrapped).
const Error& ErrFileNotFound();

// The whole file. Errors read "open <path>: <reason>", "<path>: not a
// regular file", "<path>: not owned by the current user", "<path>: writable
// by group or others", "<path>: larger than <max> bytes" or
// "read <path>: <reason>".
Result<std::string> ReadOwnFile(const std::string& path, size_t max_size);

}  // namespace kovra::platform

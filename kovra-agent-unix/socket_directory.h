// The daemon's temporary socket directory and the one way out of the process.
#pragma once

#include <string>

#include "errors/error.h"

namespace kovra::agentunix {

// Makes a new private (0700) directory named "kovra-agent" and a random
// decimal number inside $TMPDIR, else /tmp, and returns its path.
Result<std::string> MakeSocketDirectory();

// Records the directory that Exit removes. Set once, before any task starts.
void SetSocketDirectory(std::string path);

// Removes the socket directory with everything in it (when there is one),
// flushes standard output and error, and ends the process with `status`.
// Safe to call from several threads: the first caller wins.
[[noreturn]] void Exit(int status);

}  // namespace kovra::agentunix

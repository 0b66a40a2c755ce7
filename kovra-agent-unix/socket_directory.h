// The daemon's temporary socket directory.
#pragma once

#include <string>

#include "errors/error.h"

namespace kovra::agentunix {

// Makes a new private (0700) directory named "kovra-agent" and a random
// decimal number inside $TMPDIR, else /tmp, and returns its path.
Result<std::string> MakeSocketDirectory();

// Removes the directory with everything in it; errors are ignored.
void RemoveSocketDirectory(const std::string& path);

}  // namespace kovra::agentunix

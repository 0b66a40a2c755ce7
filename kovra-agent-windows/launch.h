// Starting a connect command (cmd.exe with PuTTY or PSFTP) and waiting for it.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace kovra::agentwin {

// Runs words[0] with the rest as its arguments, with this process's
// environment, in the user's home directory (USERPROFILE) when it is known,
// and waits for it to end. Fails with the system's text when it cannot start.
Status RunAndWait(const std::vector<std::string>& words);

}  // namespace kovra::agentwin

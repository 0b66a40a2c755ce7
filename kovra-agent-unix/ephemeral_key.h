// The daemon's ephemeral key: RSA 2048, made once at start.
#pragma once

#include <memory>

#include "errors/error.h"
#include "secsh/private_key.h"

namespace kovra::agentunix {

// A new key whose ID is a random version-4 UUID, whose group ID is
// "Agent-<pid>" and whose comment is "Kovra SSH ephemeral key". The error
// text is the log message of the failing step.
Result<std::shared_ptr<const secsh::PrivateKey>> MakeEphemeralKey(long pid);

}  // namespace kovra::agentunix

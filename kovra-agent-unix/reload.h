// The daemon's own extension request: reload the configuration (type 192).
#pragma once

#include <cstdint>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-unix/current_agent.h"
#include "secsh/buffer.h"

namespace kovra::agentunix {

class Daemon;

// Reads the file named in the request and rebuilds the agent from it (the
// start-up parameters of `current` carry the TLS options, the ephemeral key
// and the proxy socket over) and makes it the daemon's current agent. Returns
// the reply; an error when the request does not decode.
Result<std::vector<uint8_t>> ProcessUnixAgentMessage(secsh::Reader& request, const CurrentAgent& current,
                                                     Daemon& daemon);

}  // namespace kovra::agentunix

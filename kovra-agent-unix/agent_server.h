// The agent socket's connection task: framed requests in, one reply each out,
// strictly in order, until the client closes the connection or an error ends
// it. Also answers the daemon's own configuration reload request.
#pragma once

#include <chrono>

#include "secsh/agent/agent.h"

namespace kovra::agentunix {

class Daemon;

// Serves one accepted connection (the caller owns and closes `fd`) with its
// own context; each request is handled by the daemon's current agent. A
// request must arrive whole within `frame_timeout` of its first byte.
void AgentServer(Daemon& daemon, int fd, agent::Context& context, std::chrono::milliseconds frame_timeout);

}  // namespace kovra::agentunix

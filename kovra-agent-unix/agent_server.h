// The agent socket's connection task: framed requests in, one reply each out,
// strictly in order, until the client closes the connection or an error ends
// it. Also answers the daemon's own configuration reload request.
#pragma once

#include <memory>

#include "kovra-agent-unix/unix_socket.h"
#include "secsh/agent/agent.h"

namespace kovra::agentunix {

// Serves one accepted connection with its own context; closes it at the end.
void AgentServer(Fd connection, agent::Context context);

}  // namespace kovra::agentunix

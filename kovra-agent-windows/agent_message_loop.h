// The agent core behind the window-message transport: one request body to
// one reply frame.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "authorizer/authorizer.h"
#include "errors/error.h"
#include "secsh/agent/agent.h"

namespace kovra::agentwin {

// Passes `body` to the agent's ProcessMessage with `auth`. A request that does
// not decode is an error (logged as "Failed to process message: ..."), and so
// is a reply outside 5..8192 bytes (CheckReplySize).
Result<std::vector<uint8_t>> AgentMessageLoop(agent::Agent& agent, agent::Context& context,
                                              std::shared_ptr<const authorizer::Authorizer> auth,
                                              std::span<const uint8_t> body);

}  // namespace kovra::agentwin

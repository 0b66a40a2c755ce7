/*
 * Hands one request body to the agent and returns its reply only when the reply's size passes the
 * transport's check.
 */
#include "kovra-agent-windows/agent_message_loop.h"

#include "kovra-agent-windows/pageant_message.h"
#include "secsh/buffer.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {

Result<std::vector<uint8_t>> AgentMessageLoop(agent::Agent& agent, agent::Context& context,
                                              std::shared_ptr<const authorizer::Authorizer> auth,
                                              std::span<const uint8_t> body) {
  secsh::Reader request(body);
  auto reply = agent.ProcessMessage(request, context, std::move(auth));
  if (!reply) {
    stdlog::Printf("Failed to process message: {}\n", reply.error().Message());
    return reply;
  }
  // An out-of-range size comes back as the error alone, without the log line the branch above
  // prints.
  if (auto st = CheckReplySize(reply->size()); !st) return Fail(st.error());
  return reply;
}

}  // namespace kovra::agentwin

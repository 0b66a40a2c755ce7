#include "kovra-agent-unix/agent_server.h"

#include <cstdio>
#include <optional>

#include "kovra-agent-unix/aws_role_watch.h"
#include "kovra-agent-unix/daemon.h"
#include "kovra-agent-unix/reload.h"
#include "kovra-agent-unix/unix_socket.h"
#include "platform/fd_io.h"
#include "platform/process_guard.h"
#include "secsh/agent/messages.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {
namespace {

using Bytes = std::vector<uint8_t>;

// How the request loop ended: an error, a failure reply to send, or both.
struct LoopEnd {
  std::optional<Error> error;
  Bytes reply;
};

Bytes errorReply(const Error& err) {
  stdlog::Printf(">SSH_AGENT_FAILURE: {}\n", err.Message());
  return agent::FailureReply{err.Message()}.Encode();
}

bool isUnixAgentMessage(const secsh::Reader& request) {
  const auto rest = request.Rest();
  return !rest.empty() && rest[0] == agent::SSH2_AGENTC_RELOAD_REQUEST;
}

// The connection's receive buffer: requests carry passwords and challenge
// answers, so it is wiped before its memory is given back.
class ReceiveBuffer {
 public:
  ReceiveBuffer() : bytes_(agent::kMaxMessageSize) {}
  ~ReceiveBuffer() { platform::Wipe(bytes_); }
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  std::span<uint8_t> span() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

LoopEnd processMessages(Daemon& daemon, int fd, agent::Context& context, std::chrono::milliseconds frame_timeout) {
  // One receive buffer per connection, reused for every request.
  ReceiveBuffer buffer;
  // Unset between requests (an idle client may wait as long as it likes);
  // set by the first byte of a request.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const agent::ReadFunction read = [&](std::span<uint8_t> out) -> Result<size_t> {
    auto n = ReadSomeUntil(fd, out, deadline);
    if (n && *n > 0 && !deadline) deadline = std::chrono::steady_clock::now() + frame_timeout;
    return n;
  };
  for (;;) {
    deadline.reset();
    Result<secsh::Reader> request = agent::ReadMessage(buffer.span(), read);
    if (!request) {
      if (request.error().SameAs(secsh::ErrEOF())) return {};
      return {request.error(), errorReply(request.error())};
    }
    // Taken once the request is in, so that a connection that sat idle
    // through a reload is served by the new agent.
    CurrentAgent current = daemon.GetAgentAuthorizer();

    Result<Bytes> reply;
    if (isUnixAgentMessage(*request) && context.Forwarded()) {
      stdlog::Print("<SSH2_AGENTC_RELOAD_REQUEST on a forwarded connection");
      reply = errorReply(agent::ErrForwardedConnection());
    } else if (isUnixAgentMessage(*request)) {
      reply = ProcessUnixAgentMessage(*request, current, daemon);
    } else {
      auto before = current.agent->GetSelectedAWSRole();
      reply = current.agent->ProcessMessage(*request, context, current.authorizer);
      auto after = current.agent->GetSelectedAWSRole();
      if (before != after) {
        if (auto st = HandleAwsRoleChange(daemon.AwsWriter().get(), current.agent, after, before); !st) {
          return {std::nullopt, errorReply(st.error())};
        }
      }
    }
    if (!reply) return {reply.error(), errorReply(reply.error())};

    if (auto st = platform::WriteAll(fd, *reply); !st) {
      return {st.error(), errorReply(st.error())};
    }
  }
}

}  // namespace

void AgentServer(Daemon& daemon, int fd, agent::Context& context, std::chrono::milliseconds frame_timeout) {
  LoopEnd end = processMessages(daemon, fd, context, frame_timeout);
  if (end.error) stdlog::Printf("Agent Error: {}\n", end.error->Message());
  if (!end.reply.empty()) {
    if (auto st = platform::WriteAll(fd, end.reply); !st) {
      stdlog::Printf("Failed to write: {}\n", st.error().Message());
    }
  }
}

}  // namespace kovra::agentunix

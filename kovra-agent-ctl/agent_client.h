// The control tool's side of the agent protocol: one connection to the
// agent socket, the extension requests the tool sends and the replies it
// accepts. Each request gets exactly one reply of at most kMaxReplySize bytes.
// AgentClient owns its socket descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/fd.h"
#include "secsh/agent/messages.h"

namespace kovra::ctl {

// The longest reply the tool reads (after the length field).
inline constexpr size_t kMaxReplySize = 256 * 1024;

// The agent's status as the tool reads it; config_file_name is empty when
// the agent did not say.
using AgentStatus = agent::AgentStatus;

// One page of a roles or AWS roles listing.
struct RolesPage {
  std::vector<std::string> entries;
  // The text of the flagged (selected) entry, empty when none is.
  std::string selected;
};

struct TargetsPage {
  // Per host its accounts ("user@host"), each with its flag and roles.
  std::vector<agent::TargetHostEntry> hosts;
  // The text of the flagged target, empty when none is.
  std::string selected;
};

// A multi-factor question of the agent.
struct Challenge {
  std::string instruction;
  std::string prompt;
  bool echo = false;
};

// One reply frame: its type and the payload after the type byte.
struct AgentReply {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// Payload decoders of the list and status replies (exposed for tests).
Result<RolesPage> DecodeRolesReply(std::span<const uint8_t> payload);
Result<TargetsPage> DecodeTargetsReply(std::span<const uint8_t> payload);
Result<AgentStatus> DecodeStatusReply(std::span<const uint8_t> payload);

class AgentClient {
 public:
  // Connects to the agent's UNIX-domain socket.
  static Result<AgentClient> Connect(const std::string& socket_path);

  AgentClient(AgentClient&&) noexcept = default;
  AgentClient& operator=(AgentClient&&) noexcept = default;

  // Login and challenge answers: nullopt once the agent is logged in, or the
  // next question.
  Result<std::optional<Challenge>> Login(const std::string& user, const std::string& password);
  Result<std::optional<Challenge>> AnswerChallenge(const std::string& answer);
  Status Logout();
  Result<RolesPage> RequestRoles(int32_t offset, int32_t limit);
  Result<RolesPage> RequestAWSRoles(int32_t offset, int32_t limit);
  Result<TargetsPage> RequestTargets(int32_t offset, int32_t limit);
  // Selections: the agent's name for the new selection; an empty name clears.
  Result<std::string> SelectRole(const std::string& name);
  Result<std::string> SelectTarget(const std::string& name);
  Result<std::string> SelectAWSRole(const std::string& name);
  Result<AgentStatus> RequestStatus();
  // Asks the agent to load the configuration file at `path`.
  Status ReloadConfig(const std::string& path);

  // Sends one request and reads its reply.
  template <class Request>
  Result<AgentReply> Call(const Request& request) {
    return CallFrame(request.Encode());
  }
  // Sends one whole frame (wiped after sending) and reads its reply.
  Result<AgentReply> CallFrame(std::vector<uint8_t> frame);

 private:
  explicit AgentClient(platform::Fd fd) : fd_(std::move(fd)) {}
  Result<std::optional<Challenge>> loginReply(std::vector<uint8_t> frame);
  template <class Request>
  Result<std::string> select(const std::string& name);
  template <class Request, class Reply>
  Result<RolesPage> requestList(int32_t offset, int32_t limit);

  platform::Fd fd_;
};

}  // namespace kovra::ctl

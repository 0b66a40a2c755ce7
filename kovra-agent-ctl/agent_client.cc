#include "kovra-agent-ctl/agent_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "kovra-agent-ctl/terminal.h"
#include "secsh/buffer.h"

namespace kovra::ctl {
namespace {

using namespace kovra::agent;

const Error& ErrInvalidResponse() {
  static const Error err = Error::New("Operation failed: invalid response from agent");
  return err;
}

// The failure reply's text, or `fallback` when it carries none.
Error FailureError(std::span<const uint8_t> payload, const char* fallback) {
  secsh::Reader r(payload);
  auto text = r.ReadText();
  if (text && !text->empty()) return Error::New(*std::move(text));
  return Error::New(fallback);
}

Error OperationError(const AgentReply& reply) {
  if (reply.type == SSH_AGENT_FAILURE) {
    return FailureError(reply.payload, "Operation failed: unknown error");
  }
  return Error::New(
      fmt::format("Operation failed: unexpected response from agent: {}", reply.type));
}

Status WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::vector<uint8_t> PagePayload(int32_t offset, int32_t limit) {
  secsh::Writer w(8);
  w.WriteU32(static_cast<uint32_t>(offset));
  w.WriteU32(static_cast<uint32_t>(limit));
  return w.Take();
}

// Clears a buffer that held a secret.
void Wipe(std::vector<uint8_t>& bytes) { std::fill(bytes.begin(), bytes.end(), uint8_t{0}); }

}  // namespace

Result<RolesPage> DecodeRolesReply(std::span<const uint8_t> payload) {
  secsh::Reader r(payload);
  auto names = ParseFlaggedNames(r);
  if (!names) return std::unexpected(ErrInvalidResponse());
  RolesPage page;
  for (FlaggedName& name : *names) {
    if (name.selected) page.selected = name.name;
    page.entries.push_back(std::move(name.name));
  }
  return page;
}

Result<TargetsPage> DecodeTargetsReply(std::span<const uint8_t> payload) {
  secsh::Reader r(payload);
  auto hosts = ParseTargets(r);
  if (!hosts) return std::unexpected(ErrInvalidResponse());
  TargetsPage page;
  page.hosts = *std::move(hosts);
  for (const TargetHostEntry& host : page.hosts) {
    for (const TargetAccount& account : host.accounts) {
      if (account.selected) page.selected = account.name;
    }
  }
  return page;
}

Result<AgentStatus> DecodeStatusReply(std::span<const uint8_t> payload) {
  AgentStatus status;
  secsh::Reader r(payload);
  for (std::string* field : {&status.server, &status.server_version, &status.agent_version,
                             &status.login_status, &status.user_name, &status.target,
                             &status.role}) {
    auto text = r.ReadText();
    if (!text) return std::unexpected(ErrInvalidResponse());
    *field = *std::move(text);
  }
  // The selected AWS role, then the configuration file the agent uses; an
  // agent that sends neither leaves them empty.
  for (std::string* field : {&status.aws_role, &status.config_file_name}) {
    if (r.Empty()) break;
    auto text = r.ReadText();
    if (!text) return std::unexpected(ErrInvalidResponse());
    *field = *std::move(text);
  }
  return status;
}

Result<AgentClient> AgentClient::Connect(const std::string& socket_path) {
  const auto dial_error = [&](int err) {
    return Error::New(
        fmt::format("dial unix {}: connect: {}", socket_path, ErrnoError(err).Message()));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(dial_error(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ErrnoError(errno));
  AgentClient client(fd);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(dial_error(errno));
  return client;
}

AgentClient::AgentClient(AgentClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AgentClient& AgentClient::operator=(AgentClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AgentClient::~AgentClient() {
  if (fd_ >= 0) close(fd_);
}

Result<AgentReply> AgentClient::Call(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> frame = MakeFrame(type, payload);
  const Status sent = WriteAll(fd_, frame);
  Wipe(frame);
  if (!sent) return std::unexpected(sent.error());

  std::array<uint8_t, kMaxMessageSize> buffer;
  const int fd = fd_;
  const ReadFunction read_fn = [fd](std::span<uint8_t> out) -> Result<size_t> {
    for (;;) {
      const ssize_t n = read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(ErrnoError(errno));
    }
  };
  auto message = ReadMessage(buffer, read_fn);
  if (!message) return std::unexpected(message.error());
  // An empty frame has no type byte: the read of the type reports it.
  auto reply_type = message->ReadU8();
  if (!reply_type) return std::unexpected(reply_type.error());
  AgentReply reply;
  reply.type = *reply_type;
  const secsh::ByteView rest = message->Rest();
  reply.payload.assign(rest.begin(), rest.end());
  return reply;
}

Result<std::optional<Challenge>> AgentClient::LoginReply(uint8_t type,
                                                         std::span<const uint8_t> payload) {
  auto reply = Call(type, payload);
  if (!reply) return std::unexpected(reply.error());
  switch (reply->type) {
    case SSH_AGENT_SUCCESS:
      return std::optional<Challenge>();
    case SSH_AGENT_FAILURE:
      return std::unexpected(FailureError(reply->payload, "Login failed"));
    case SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST: {
      secsh::Reader r(reply->payload);
      auto instruction = r.ReadText();
      auto prompt = instruction ? r.ReadText() : Result<std::string>(std::unexpected(instruction.error()));
      auto echo = prompt ? r.ReadBool() : Result<bool>(std::unexpected(prompt.error()));
      if (!echo) return Fail("Login failed: invalid response from agent");
      return std::optional<Challenge>(Challenge{*std::move(instruction), *std::move(prompt), *echo});
    }
    default:
      return Fail(fmt::format("Login failed: unexpected response from agent: {}", reply->type));
  }
}

Result<std::optional<Challenge>> AgentClient::Login(const std::string& user,
                                                    const std::string& password) {
  secsh::Writer w;
  w.WriteString(user);
  w.WriteString(password);
  std::vector<uint8_t> payload = w.Take();
  auto result = LoginReply(SSH2_AGENTC_LOGIN, payload);
  Wipe(payload);
  return result;
}

Result<std::optional<Challenge>> AgentClient::AnswerChallenge(const std::string& answer) {
  secsh::Writer w;
  w.WriteString(answer);
  std::vector<uint8_t> payload = w.Take();
  auto result = LoginReply(SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE, payload);
  Wipe(payload);
  return result;
}

Status AgentClient::Logout() {
  auto reply = Call(SSH2_AGENTC_LOGOUT, {});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == SSH_AGENT_SUCCESS) return {};
  if (reply->type == SSH_AGENT_FAILURE) {
    return std::unexpected(FailureError(reply->payload, "Logout failed"));
  }
  return Fail(fmt::format("Logout failed: unexpected response from agent: {}", reply->type));
}

Result<RolesPage> AgentClient::RequestList(uint8_t type, uint8_t reply_type, int32_t offset,
                                           int32_t limit) {
  auto reply = Call(type, PagePayload(offset, limit));
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != reply_type) return std::unexpected(OperationError(*reply));
  return DecodeRolesReply(reply->payload);
}

Result<RolesPage> AgentClient::RequestRoles(int32_t offset, int32_t limit) {
  return RequestList(SSH2_AGENTC_ROLES_REQUEST, SSH2_AGENTC_ROLES_RESPONSE, offset, limit);
}

Result<RolesPage> AgentClient::RequestAWSRoles(int32_t offset, int32_t limit) {
  return RequestList(SSH2_AGENTC_AWS_ROLES_REQUEST, SSH2_AGENTC_AWS_ROLES_RESPONSE, offset,
                     limit);
}

Result<TargetsPage> AgentClient::RequestTargets(int32_t offset, int32_t limit) {
  auto reply = Call(SSH2_AGENTC_TARGETS_REQUEST, PagePayload(offset, limit));
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != SSH2_AGENTC_TARGETS_RESPONSE) return std::unexpected(OperationError(*reply));
  return DecodeTargetsReply(reply->payload);
}

Result<std::string> AgentClient::Select(uint8_t type, const std::string& name) {
  secsh::Writer w;
  w.WriteString(name);
  auto reply = Call(type, w.bytes());
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != SSH_AGENT_SUCCESS) return std::unexpected(OperationError(*reply));
  secsh::Reader r(reply->payload);
  return r.ReadText().value_or(std::string());
}

Result<std::string> AgentClient::SelectRole(const std::string& name) {
  return Select(SSH2_AGENTC_SELECT_ROLE_REQUEST, name);
}

Result<std::string> AgentClient::SelectTarget(const std::string& name) {
  return Select(SSH2_AGENTC_SELECT_TARGET_REQUEST, name);
}

Result<std::string> AgentClient::SelectAWSRole(const std::string& name) {
  return Select(SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST, name);
}

Result<AgentStatus> AgentClient::RequestStatus() {
  auto reply = Call(SSH2_AGENTC_STATUS_REQUEST, {});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == SSH2_AGENTC_STATUS_RESPONSE) return DecodeStatusReply(reply->payload);
  if (reply->type == SSH_AGENT_FAILURE) {
    return std::unexpected(FailureError(reply->payload, "Unknown status"));
  }
  return Fail(fmt::format("Failed to get status: unknown message {}", reply->type));
}

Status AgentClient::ReloadConfig(const std::string& path) {
  secsh::Writer w;
  w.WriteString(path);
  auto reply = Call(SSH2_AGENTC_RELOAD_REQUEST, w.bytes());
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != SSH_AGENT_SUCCESS) return std::unexpected(OperationError(*reply));
  return {};
}

}  // namespace kovra::ctl

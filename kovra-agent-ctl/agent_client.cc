/*
 * Turns each request of the control tool into one framed exchange over a UNIX stream socket, and
 * the reply into a typed result or an error. The request methods go through Call or loginReply to
 * CallFrame, which writes the frame, reads one message and splits off its type byte. The caller
 * then picks success, failure or "unexpected" by that type and hands the payload to a decoder. The
 * connected descriptor is the only state, and a reply is matched to its request purely by order,
 * so two exchanges must not overlap on one client.
 */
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
#include "platform/fd_io.h"
#include "secsh/buffer.h"

namespace kovra::ctl {
namespace {

using namespace kovra::agent;

const Error& errInvalidResponse() {
  static const Error err = Error::New("Operation failed: invalid response from agent");
  return err;
}

// The failure reply's text, or `fallback` when it carries none.
Error failureError(std::span<const uint8_t> payload, const char* fallback) {
  // A payload that does not decode is treated like one with an empty text: the caller still gets a
  // failure, worded by the fallback.
  secsh::Reader r(payload);
  auto failure = FailureReply::Decode(r);
  if (failure && !failure->text.empty()) return Error::New(std::move(failure->text));
  return Error::New(fallback);
}

// For replies whose type the caller has already found not to be the one it wanted. Even a plain
// success lands in the second message when a list was asked for.
Error operationError(const AgentReply& reply) {
  if (reply.type == SSH_AGENT_FAILURE) {
    return failureError(reply.payload, "Operation failed: unknown error");
  }
  // fmt prints a uint8_t as a number, not as a character, so type 6 ends the message with "agent:
  // 6".
  return Error::New(
      fmt::format("Operation failed: unexpected response from agent: {}", reply.type));
}

// Clears a buffer that held a secret.
void wipe(std::vector<uint8_t>& bytes) { std::fill(bytes.begin(), bytes.end(), uint8_t{0}); }

}  // namespace

// Roles and AWS roles share one layout; the type byte is not part of the payload.
Result<RolesPage> DecodeRolesReply(std::span<const uint8_t> payload) {
  secsh::Reader r(payload);
  auto reply = RolesResponse::Decode(r);
  if (!reply) return std::unexpected(errInvalidResponse());
  RolesPage page;
  for (FlaggedName& name : reply->names) {
    // Copied before the next line moves the name away. There is no early exit, so with several
    // flagged entries the last wins: a (flagged), b, c (flagged) selects "c".
    if (name.selected) page.selected = name.name;
    page.entries.push_back(std::move(name.name));
  }
  return page;
}

Result<TargetsPage> DecodeTargetsReply(std::span<const uint8_t> payload) {
  secsh::Reader r(payload);
  auto reply = TargetsResponse::Decode(r);
  if (!reply) return std::unexpected(errInvalidResponse());
  TargetsPage page;
  // Moved before the search, so the loop must read page.hosts: the entries are no longer in the
  // reply.
  page.hosts = std::move(reply->hosts);
  for (const TargetHostEntry& host : page.hosts) {
    for (const TargetAccount& account : host.accounts) {
      // The search spans the accounts of all hosts, and a later flagged account replaces an
      // earlier one.
      if (account.selected) page.selected = account.name;
    }
  }
  return page;
}

Result<AgentStatus> DecodeStatusReply(std::span<const uint8_t> payload) {
  secsh::Reader r(payload);
  auto reply = StatusResponse::Decode(r);
  if (!reply) return std::unexpected(errInvalidResponse());
  return std::move(reply->status);
}

Result<AgentClient> AgentClient::Connect(const std::string& socket_path) {
  const auto dial_error = [&](int err) {
    return Error::New(
        fmt::format("dial unix {}: connect: {}", socket_path, ErrnoError(err).Message()));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >= and not >. Where sun_path has 108 bytes, as on
  // Linux, a path of 107 bytes passes and one of 108 is reported as ENAMETOOLONG instead of being
  // cut.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(dial_error(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  platform::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(ErrnoError(errno));
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(dial_error(errno));
  return AgentClient(std::move(fd));
}

Result<AgentReply> AgentClient::CallFrame(std::vector<uint8_t> frame) {
  const Status sent = platform::WriteAll(fd_.get(), frame);
  // Done before the result is looked at, so that a frame carrying a password is cleared after a
  // failed write as well. The frame is taken by value: a caller that passes a copy instead of
  // moving keeps its own bytes uncleared.
  wipe(frame);
  if (!sent) return std::unexpected(sent.error());

  // Replies may be far longer than requests: every target of a user with
  // many hosts comes in one. Up to 256 KiB, as standard agents allow.
  std::vector<uint8_t> buffer(kMaxReplySize);
  const int fd = fd_.get();
  const ReadFunction read_fn = [fd](std::span<uint8_t> out) { return platform::ReadSome(fd, out); };
  auto message = ReadMessage(buffer, read_fn);
  if (!message) return std::unexpected(message.error());
  // An empty frame has no type byte: the read of the type reports it.
  auto reply_type = message->ReadU8();
  if (!reply_type) return std::unexpected(reply_type.error());
  AgentReply reply;
  reply.type = *reply_type;
  const secsh::ByteView rest = message->Rest();
  // The payload is a copy because the buffer the message was read into ends with this call.
  reply.payload.assign(rest.begin(), rest.end());
  return reply;
}

// Shared by Login and AnswerChallenge, since the agent may meet either with success, a refusal or
// one more question. An unexpected reply type is an error and never counts as logged in.
Result<std::optional<Challenge>> AgentClient::loginReply(std::vector<uint8_t> frame) {
  auto reply = CallFrame(std::move(frame));
  if (!reply) return std::unexpected(reply.error());
  switch (reply->type) {
    case SSH_AGENT_SUCCESS:
      // A successful Result around an empty optional. Callers have to test both layers: first for
      // an error, then for a further question.
      return std::optional<Challenge>();
    case SSH_AGENT_FAILURE:
      return std::unexpected(failureError(reply->payload, "Login failed"));
    case SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST: {
      secsh::Reader r(reply->payload);
      auto challenge = LoginChallengeRequest::Decode(r);
      if (!challenge) return Fail("Login failed: invalid response from agent");
      return std::optional<Challenge>(
          Challenge{std::move(challenge->instruction), std::move(challenge->challenge), challenge->echo});
    }
    default:
      return Fail(fmt::format("Login failed: unexpected response from agent: {}", reply->type));
  }
}

Result<std::optional<Challenge>> AgentClient::Login(const std::string& user,
                                                    const std::string& password) {
  return loginReply(LoginRequest{user, password}.Encode());
}

Result<std::optional<Challenge>> AgentClient::AnswerChallenge(const std::string& answer) {
  return loginReply(LoginChallengeResponse{answer}.Encode());
}

Status AgentClient::Logout() {
  auto reply = Call(LogoutRequest{});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == SSH_AGENT_SUCCESS) return {};
  if (reply->type == SSH_AGENT_FAILURE) {
    return std::unexpected(failureError(reply->payload, "Logout failed"));
  }
  return Fail(fmt::format("Logout failed: unexpected response from agent: {}", reply->type));
}

// Reply contributes only the type byte to expect; both instantiations decode with
// DecodeRolesReply. A roles reply to an AWS roles request is therefore refused by its type, before
// its payload is read.
template <class Request, class Reply>
Result<RolesPage> AgentClient::requestList(int32_t offset, int32_t limit) {
  auto reply = Call(Request{offset, limit});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != Reply::kType) return std::unexpected(operationError(*reply));
  return DecodeRolesReply(reply->payload);
}

Result<RolesPage> AgentClient::RequestRoles(int32_t offset, int32_t limit) {
  return requestList<RolesRequest, RolesResponse>(offset, limit);
}

Result<RolesPage> AgentClient::RequestAWSRoles(int32_t offset, int32_t limit) {
  return requestList<AwsRolesRequest, AwsRolesResponse>(offset, limit);
}

Result<TargetsPage> AgentClient::RequestTargets(int32_t offset, int32_t limit) {
  auto reply = Call(TargetsRequest{offset, limit});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != TargetsResponse::kType) return std::unexpected(operationError(*reply));
  return DecodeTargetsReply(reply->payload);
}

template <class Request>
Result<std::string> AgentClient::select(const std::string& name) {
  auto reply = Call(Request{name});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != SSH_AGENT_SUCCESS) return std::unexpected(operationError(*reply));
  secsh::Reader r(reply->payload);
  auto success = SuccessReply::Decode(r);
  // The type byte has already said that the selection was accepted, so a text that does not decode
  // yields an empty name, not an error.
  return success ? std::move(success->text) : std::string();
}

Result<std::string> AgentClient::SelectRole(const std::string& name) {
  return select<SelectRoleRequest>(name);
}

Result<std::string> AgentClient::SelectTarget(const std::string& name) {
  return select<SelectTargetRequest>(name);
}

Result<std::string> AgentClient::SelectAWSRole(const std::string& name) {
  return select<SelectAwsRoleRequest>(name);
}

Result<AgentStatus> AgentClient::RequestStatus() {
  auto reply = Call(StatusRequest{});
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == StatusResponse::kType) return DecodeStatusReply(reply->payload);
  // Handled here and not by operationError, so that a failure without a text reads "Unknown
  // status".
  if (reply->type == SSH_AGENT_FAILURE) {
    return std::unexpected(failureError(reply->payload, "Unknown status"));
  }
  return Fail(fmt::format("Failed to get status: unknown message {}", reply->type));
}

Status AgentClient::ReloadConfig(const std::string& path) {
  auto reply = Call(ReloadRequest{path});
  if (!reply) return std::unexpected(reply.error());
  // Only the type matters here; whatever text a success carries is dropped.
  if (reply->type != SSH_AGENT_SUCCESS) return std::unexpected(operationError(*reply));
  return {};
}

}  // namespace kovra::ctl

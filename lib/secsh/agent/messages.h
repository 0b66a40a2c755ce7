// The agent protocol: message numbers, framing, and one codec per message
// (the SSH agent protocol with Kovra's extensions; docs/PROTOCOL.md has the
// layouts). Both directions use the same structs: the agents decode requests
// and encode replies, the control tool and the tests do the opposite.
//
// Every request and reply is one frame: uint32 length L (signed, big-endian),
// then L bytes holding the message type and its payload. Readers accept at
// most kMaxMessageSize bytes after the length field.
//
//   std::array<uint8_t, kMaxMessageSize> buf;
//   Result<secsh::Reader> msg = ReadMessage(buf, read_fn);   // positioned at the type byte
//   ... read the type byte, then:
//   Result<SelectRoleRequest> req = SelectRoleRequest::Decode(*msg);
//   std::vector<uint8_t> reply = FailureReply{"Not logged in"}.Encode();
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "secsh/buffer.h"

namespace kovra::agent {

enum MessageType : uint8_t {
  SSH_AGENT_FAILURE = 5,
  SSH_AGENT_SUCCESS = 6,
  SSH2_AGENTC_REQUEST_IDENTITIES = 11,
  SSH2_AGENT_IDENTITIES_ANSWER = 12,
  SSH2_AGENTC_SIGN_REQUEST = 13,
  SSH2_AGENT_SIGN_RESPONSE = 14,
  SSH_AGENTC_EXTENSION = 27,
  SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT = 124,
  SSH2_AGENTC_LOGIN = 126,
  SSH2_AGENTC_LOGOUT = 127,
  SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST = 134,
  SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE = 135,
  SSH2_AGENTC_ROLES_REQUEST = 136,
  SSH2_AGENTC_ROLES_RESPONSE = 137,
  SSH2_AGENTC_SELECT_ROLE_REQUEST = 138,
  SSH2_AGENTC_TARGETS_REQUEST = 139,
  SSH2_AGENTC_TARGETS_RESPONSE = 140,
  SSH2_AGENTC_SELECT_TARGET_REQUEST = 141,
  SSH2_AGENTC_STATUS_REQUEST = 142,
  SSH2_AGENTC_STATUS_RESPONSE = 143,
  SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST = 144,
  SSH2_AGENTC_AWS_ROLES_REQUEST = 145,
  SSH2_AGENTC_AWS_ROLES_RESPONSE = 146,
  SSH2_AGENTC_RELOAD_REQUEST = 192,
};

// Sign request flag bits (type 13). 4 wins when both are set.
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_256 = 2;
inline constexpr uint32_t SSH_AGENT_RSA_SHA2_512 = 4;

// The receive buffer size of every reader in the system.
inline constexpr size_t kMaxMessageSize = 10240;

// A byte stream: reads up to out.size() bytes; 0 means the stream ended.
using ReadFunction = std::function<Result<size_t>(std::span<uint8_t> out)>;

// "Message too long": a frame longer than the reader's buffer.
const Error& ErrMessageTooLong();

// Reads one frame into the start of `buffer` and returns a reader over its L
// bytes, positioned at the type byte. The stream ending before the first
// length byte gives secsh's clean end-of-input error ("EOF"); ending after one
// to three bytes gives "Truncated header: <read error>"; L above the buffer
// size gives ErrMessageTooLong() without reading the body; the stream ending
// inside the body gives secsh's ErrUnexpectedEOF(). L of 0 or negative
// gives an empty reader.
Result<secsh::Reader> ReadMessage(std::span<uint8_t> buffer, const ReadFunction& read);

// A frame: length, type, payload.
std::vector<uint8_t> MakeFrame(uint8_t type, std::span<const uint8_t> payload);

// The codecs. Each message has its type as kType, Decode over the payload
// (the reader positioned after the type byte; bytes after the last field are
// ignored) and Encode, which returns the whole frame, length included.

// 5: bare (L = 1) when the text is empty, else one string. Decoding reads the
// text when there is one.
struct FailureReply {
  static constexpr uint8_t kType = SSH_AGENT_FAILURE;
  std::string text;
  static Result<FailureReply> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// 6: always one string, possibly empty (L = 5).
struct SuccessReply {
  static constexpr uint8_t kType = SSH_AGENT_SUCCESS;
  std::string text;
  static Result<SuccessReply> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// Requests without a payload: 11, 127, 142.
template <uint8_t Type>
struct EmptyRequest {
  static constexpr uint8_t kType = Type;
  static Result<EmptyRequest> Decode(secsh::Reader&) { return EmptyRequest{}; }
  std::vector<uint8_t> Encode() const { return MakeFrame(kType, {}); }
};
using IdentitiesRequest = EmptyRequest<SSH2_AGENTC_REQUEST_IDENTITIES>;
using LogoutRequest = EmptyRequest<SSH2_AGENTC_LOGOUT>;
using StatusRequest = EmptyRequest<SSH2_AGENTC_STATUS_REQUEST>;

// One identity of an identities answer: key or certificate blob and comment.
struct IdentityEntry {
  std::vector<uint8_t> blob;
  std::string comment;
};

// 12: uint32 count, then blob and comment per entry.
struct IdentitiesAnswer {
  static constexpr uint8_t kType = SSH2_AGENT_IDENTITIES_ANSWER;
  std::vector<IdentityEntry> entries;
  static Result<IdentitiesAnswer> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// 13: key blob, data, flags. Decoded fields view the request's buffer.
struct SignRequest {
  static constexpr uint8_t kType = SSH2_AGENTC_SIGN_REQUEST;
  secsh::ByteView key_blob;
  secsh::ByteView data;
  uint32_t flags = 0;
  static Result<SignRequest> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// 14: the SSH signature blob.
struct SignResponse {
  static constexpr uint8_t kType = SSH2_AGENT_SIGN_RESPONSE;
  std::vector<uint8_t> signature;
  static Result<SignResponse> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// 27 with the name "session-bind@openssh.com" (OpenSSH's PROTOCOL.agent):
// ssh tells the agent which server session a connection serves. After the
// name: string host key blob, string session identifier, string the
// server's signature of the identifier with that host key, flag byte set
// when the connection is a forwarded agent. Decoded fields view the
// request's buffer; Decode starts after the name.
inline constexpr std::string_view kSessionBindExtension = "session-bind@openssh.com";
struct SessionBindRequest {
  static constexpr uint8_t kType = SSH_AGENTC_EXTENSION;
  secsh::ByteView host_key;
  secsh::ByteView session_id;
  secsh::ByteView signature;
  bool is_forwarding = false;
  static Result<SessionBindRequest> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// 124: the gateway's identities request for an account.
struct IdentitiesForAccountRequest {
  static constexpr uint8_t kType = SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT;
  std::string user_name;
  std::string user_name_source;
  std::string user_name_source_id;
  std::string target_user_name;
  std::string target_host_name;
  static Result<IdentitiesForAccountRequest> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// 126: user name and password. The password is a secret: callers wipe it.
struct LoginRequest {
  static constexpr uint8_t kType = SSH2_AGENTC_LOGIN;
  std::string user_name;
  std::string password;
  static Result<LoginRequest> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// 134: the agent's multi-factor question.
struct LoginChallengeRequest {
  static constexpr uint8_t kType = SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST;
  std::string instruction;
  std::string challenge;
  bool echo = false;
  static Result<LoginChallengeRequest> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// Requests with one text: 135 (the challenge answer, a secret), 138, 141,
// 144 (names; empty clears the selection) and 192 (a configuration path).
template <uint8_t Type>
struct TextRequest {
  static constexpr uint8_t kType = Type;
  std::string text;
  static Result<TextRequest> Decode(secsh::Reader& payload) {
    auto text = payload.ReadText();
    if (!text) return std::unexpected(text.error());
    return TextRequest{std::move(*text)};
  }
  std::vector<uint8_t> Encode() const {
    secsh::Writer w(text.size() + 4);
    w.WriteString(text);
    return MakeFrame(kType, w.bytes());
  }
};
using LoginChallengeResponse = TextRequest<SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE>;
using SelectRoleRequest = TextRequest<SSH2_AGENTC_SELECT_ROLE_REQUEST>;
using SelectTargetRequest = TextRequest<SSH2_AGENTC_SELECT_TARGET_REQUEST>;
using SelectAwsRoleRequest = TextRequest<SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST>;
using ReloadRequest = TextRequest<SSH2_AGENTC_RELOAD_REQUEST>;

// Listing requests: int32 offset and limit (136, 139, 145).
template <uint8_t Type>
struct RangeRequest {
  static constexpr uint8_t kType = Type;
  int32_t offset = 0;
  int32_t limit = 0;
  static Result<RangeRequest> Decode(secsh::Reader& payload) {
    auto offset = payload.ReadI32();
    if (!offset) return std::unexpected(offset.error());
    auto limit = payload.ReadI32();
    if (!limit) return std::unexpected(limit.error());
    return RangeRequest{*offset, *limit};
  }
  std::vector<uint8_t> Encode() const {
    secsh::Writer w(8);
    w.WriteU32(static_cast<uint32_t>(offset));
    w.WriteU32(static_cast<uint32_t>(limit));
    return MakeFrame(kType, w.bytes());
  }
};
using RolesRequest = RangeRequest<SSH2_AGENTC_ROLES_REQUEST>;
using TargetsRequest = RangeRequest<SSH2_AGENTC_TARGETS_REQUEST>;
using AwsRolesRequest = RangeRequest<SSH2_AGENTC_AWS_ROLES_REQUEST>;

// A name with its "selected" flag (roles 137, AWS roles 146 as "name|description").
struct FlaggedName {
  std::string name;
  bool selected = false;
  bool operator==(const FlaggedName&) const = default;
};

// 137 and 146: no count, entries to the end of the frame. An entry cut short
// makes the reply invalid.
template <uint8_t Type>
struct FlaggedNamesReply {
  static constexpr uint8_t kType = Type;
  std::vector<FlaggedName> names;
  static Result<FlaggedNamesReply> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};
using RolesResponse = FlaggedNamesReply<SSH2_AGENTC_ROLES_RESPONSE>;
using AwsRolesResponse = FlaggedNamesReply<SSH2_AGENTC_AWS_ROLES_RESPONSE>;

// Targets reply (140): per host its accounts as "user@host".
struct TargetAccount {
  std::string name;  // "user@host"
  bool selected = false;
  std::vector<std::string> roles;
  bool operator==(const TargetAccount&) const = default;
};
struct TargetHostEntry {
  std::string name;
  std::vector<TargetAccount> accounts;
  bool operator==(const TargetHostEntry&) const = default;
};
struct TargetsResponse {
  static constexpr uint8_t kType = SSH2_AGENTC_TARGETS_RESPONSE;
  std::vector<TargetHostEntry> hosts;
  static Result<TargetsResponse> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

// The agent's status, as the agents report it and the control tool reads it.
struct AgentStatus {
  std::string AgentVersion{};
  std::string ConfigFileName{};
  std::string Username{};
  std::string LoginStatus{};
  std::string Server{};
  std::string ServerVersion{};
  std::string SelectedTarget{};
  std::string SelectedRole{};
  std::string SelectedAWSRole{};  // always sent empty by the agents
  bool operator==(const AgentStatus&) const = default;
};

// 143: nine strings, in this order: server, server version, agent version,
// login status, user name, selected target, selected role, selected AWS role,
// configuration file. Decoding needs the first seven; an older agent may
// leave out the last two, which then stay empty.
struct StatusResponse {
  static constexpr uint8_t kType = SSH2_AGENTC_STATUS_RESPONSE;
  AgentStatus status;
  static Result<StatusResponse> Decode(secsh::Reader& payload);
  std::vector<uint8_t> Encode() const;
};

}  // namespace kovra::agent

// The agent protocol: message numbers, framing, and the byte layout of every
// reply the agents send (the SSH agent protocol with Kovra's extensions).
//
// Every request and reply is one frame: uint32 length L (signed, big-endian),
// then L bytes holding the message type and its payload. Readers accept at
// most kMaxMessageSize bytes after the length field.
//
//   std::array<uint8_t, kMaxMessageSize> buf;
//   Result<secsh::Reader> msg = ReadMessage(buf, read_fn);   // positioned at the type byte
//   std::vector<uint8_t> reply = FailureFrame("Not logged in");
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
// size gives ErrMessageTooLong() without reading the body. L of 0 or negative
// gives an empty reader.
Result<secsh::Reader> ReadMessage(std::span<uint8_t> buffer, const ReadFunction& read);

// A frame: length, type, payload.
std::vector<uint8_t> MakeFrame(uint8_t type, std::span<const uint8_t> payload);

// SSH_AGENT_FAILURE: bare (L = 1) when `text` is empty, else with the text.
std::vector<uint8_t> FailureFrame(std::string_view text);
// SSH_AGENT_SUCCESS, always with a text (L = 5 for an empty text).
std::vector<uint8_t> SuccessFrame(std::string_view text);
// SSH2_AGENT_SIGN_RESPONSE carrying an SSH signature blob.
std::vector<uint8_t> SignResponseFrame(std::span<const uint8_t> signature_blob);

// One identity of an identities answer: key or certificate blob and comment.
struct IdentityEntry {
  std::vector<uint8_t> blob;
  std::string comment;
};
std::vector<uint8_t> IdentitiesFrame(std::span<const IdentityEntry> entries);

std::vector<uint8_t> LoginChallengeFrame(std::string_view instruction, std::string_view challenge,
                                         bool echo);

// A name with its "selected" flag (roles 137, AWS roles 146 as "name|description").
struct FlaggedName {
  std::string name;
  bool selected = false;
};
std::vector<uint8_t> RolesFrame(std::span<const FlaggedName> roles);
std::vector<uint8_t> AwsRolesFrame(std::span<const FlaggedName> roles);

// Targets reply (140): per host its accounts as "user@host".
struct TargetAccount {
  std::string name;  // "user@host"
  bool selected = false;
  std::vector<std::string> roles;
};
struct TargetHostEntry {
  std::string name;
  std::vector<TargetAccount> accounts;
};
std::vector<uint8_t> TargetsFrame(std::span<const TargetHostEntry> hosts);

// Status reply (143): nine texts in wire order.
struct StatusFields {
  std::string server;
  std::string server_version;
  std::string agent_version;
  std::string login_status;
  std::string username;
  std::string selected_target;
  std::string selected_role;
  std::string selected_aws_role;  // always sent empty by the agents
  std::string config_file_name;
};
std::vector<uint8_t> StatusFrame(const StatusFields& status);

// Readers of the list replies for clients: entries to the end of the data.
// An entry cut short makes the reply invalid.
Result<std::vector<FlaggedName>> ParseFlaggedNames(secsh::Reader& payload);
Result<std::vector<TargetHostEntry>> ParseTargets(secsh::Reader& payload);
Result<StatusFields> ParseStatus(secsh::Reader& payload);

}  // namespace kovra::agent

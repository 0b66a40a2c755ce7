#include "secsh/agent/messages.h"

namespace kovra::agent {
namespace {

// Fills `out` completely from the stream; false with `got` bytes when the
// stream ended first.
Result<bool> ReadFull(const ReadFunction& read, std::span<uint8_t> out, size_t& got) {
  got = 0;
  while (got < out.size()) {
    Result<size_t> n = read(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

std::vector<uint8_t> Finish(uint8_t type, secsh::Writer& payload) {
  return MakeFrame(type, payload.bytes());
}

}  // namespace

const Error& ErrMessageTooLong() {
  static const Error err = Error::New("Message too long");
  return err;
}

Result<secsh::Reader> ReadMessage(std::span<uint8_t> buffer, const ReadFunction& read) {
  uint8_t header[4];
  size_t got = 0;
  Result<bool> complete = ReadFull(read, header, got);
  if (!complete || !*complete) {
    if (got == 0) return std::unexpected(secsh::ErrEOF());
    const Error cause = complete ? secsh::ErrUnexpectedEOF() : complete.error();
    return std::unexpected(Error::Wrap("Truncated header", cause));
  }
  const int32_t length = static_cast<int32_t>((uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                              (uint32_t{header[2]} << 8) | uint32_t{header[3]});
  if (length <= 0) return secsh::Reader();
  if (static_cast<size_t>(length) > buffer.size()) return std::unexpected(ErrMessageTooLong());
  const std::span<uint8_t> body = buffer.first(static_cast<size_t>(length));
  complete = ReadFull(read, body, got);
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return std::unexpected(secsh::ErrEOF());
  return secsh::Reader(secsh::ByteView(body));
}

std::vector<uint8_t> MakeFrame(uint8_t type, std::span<const uint8_t> payload) {
  secsh::Writer w(payload.size() + 5);
  w.WriteU32(static_cast<uint32_t>(payload.size() + 1));
  w.WriteU8(type);
  w.WriteRaw(payload);
  return w.Take();
}

std::vector<uint8_t> FailureFrame(std::string_view text) {
  if (text.empty()) return MakeFrame(SSH_AGENT_FAILURE, {});
  secsh::Writer w;
  secsh::EncodeData(w, text);
  return Finish(SSH_AGENT_FAILURE, w);
}

std::vector<uint8_t> SuccessFrame(std::string_view text) {
  secsh::Writer w;
  secsh::EncodeData(w, text);
  return Finish(SSH_AGENT_SUCCESS, w);
}

std::vector<uint8_t> SignResponseFrame(std::span<const uint8_t> signature_blob) {
  secsh::Writer w(signature_blob.size() + 4);
  secsh::EncodeData(w, signature_blob);
  return Finish(SSH2_AGENT_SIGN_RESPONSE, w);
}

std::vector<uint8_t> IdentitiesFrame(std::span<const IdentityEntry> entries) {
  secsh::Writer w;
  w.WriteU32(static_cast<uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    secsh::EncodeData(w, entry.blob);
    secsh::EncodeData(w, entry.comment);
  }
  return Finish(SSH2_AGENT_IDENTITIES_ANSWER, w);
}

std::vector<uint8_t> LoginChallengeFrame(std::string_view instruction, std::string_view challenge,
                                         bool echo) {
  secsh::Writer w;
  secsh::EncodeData(w, instruction);
  secsh::EncodeData(w, challenge);
  w.WriteBool(echo);
  return Finish(SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST, w);
}

namespace {
std::vector<uint8_t> FlaggedFrame(uint8_t type, std::span<const FlaggedName> names) {
  secsh::Writer w;
  for (const auto& entry : names) {
    secsh::EncodeData(w, entry.name);
    w.WriteBool(entry.selected);
  }
  return Finish(type, w);
}
}  // namespace

std::vector<uint8_t> RolesFrame(std::span<const FlaggedName> roles) {
  return FlaggedFrame(SSH2_AGENTC_ROLES_RESPONSE, roles);
}

std::vector<uint8_t> AwsRolesFrame(std::span<const FlaggedName> roles) {
  return FlaggedFrame(SSH2_AGENTC_AWS_ROLES_RESPONSE, roles);
}

std::vector<uint8_t> TargetsFrame(std::span<const TargetHostEntry> hosts) {
  secsh::Writer w;
  w.WriteU32(static_cast<uint32_t>(hosts.size()));
  for (const auto& host : hosts) {
    secsh::EncodeData(w, host.name);
    w.WriteU32(static_cast<uint32_t>(host.accounts.size()));
    for (const auto& account : host.accounts) {
      secsh::EncodeData(w, account.name);
      w.WriteBool(account.selected);
      w.WriteU32(static_cast<uint32_t>(account.roles.size()));
      for (const auto& role : account.roles) secsh::EncodeData(w, role);
    }
  }
  return Finish(SSH2_AGENTC_TARGETS_RESPONSE, w);
}

std::vector<uint8_t> StatusFrame(const StatusFields& s) {
  secsh::Writer w;
  for (const std::string* field : {&s.server, &s.server_version, &s.agent_version, &s.login_status,
                                   &s.username, &s.selected_target, &s.selected_role,
                                   &s.selected_aws_role, &s.config_file_name}) {
    secsh::EncodeData(w, *field);
  }
  return Finish(SSH2_AGENTC_STATUS_RESPONSE, w);
}

Result<std::vector<FlaggedName>> ParseFlaggedNames(secsh::Reader& payload) {
  std::vector<FlaggedName> out;
  while (!payload.Empty()) {
    Result<std::string> name = payload.ReadText();
    if (!name) return std::unexpected(name.error());
    Result<bool> flag = payload.ReadBool();
    if (!flag) return std::unexpected(flag.error());
    out.push_back({std::move(*name), *flag});
  }
  return out;
}

Result<std::vector<TargetHostEntry>> ParseTargets(secsh::Reader& payload) {
  auto hosts = payload.ReadU32();
  if (!hosts) return std::unexpected(hosts.error());
  std::vector<TargetHostEntry> out;
  for (uint32_t h = 0; h < *hosts; ++h) {
    TargetHostEntry host;
    auto name = payload.ReadText();
    if (!name) return std::unexpected(name.error());
    host.name = std::move(*name);
    auto accounts = payload.ReadU32();
    if (!accounts) return std::unexpected(accounts.error());
    for (uint32_t a = 0; a < *accounts; ++a) {
      TargetAccount account;
      auto account_name = payload.ReadText();
      if (!account_name) return std::unexpected(account_name.error());
      account.name = std::move(*account_name);
      auto flag = payload.ReadBool();
      if (!flag) return std::unexpected(flag.error());
      account.selected = *flag;
      auto roles = payload.ReadU32();
      if (!roles) return std::unexpected(roles.error());
      for (uint32_t r = 0; r < *roles; ++r) {
        auto role = payload.ReadText();
        if (!role) return std::unexpected(role.error());
        account.roles.push_back(std::move(*role));
      }
      host.accounts.push_back(std::move(account));
    }
    out.push_back(std::move(host));
  }
  return out;
}

Result<StatusFields> ParseStatus(secsh::Reader& payload) {
  StatusFields s;
  for (std::string* field : {&s.server, &s.server_version, &s.agent_version, &s.login_status,
                             &s.username, &s.selected_target, &s.selected_role,
                             &s.selected_aws_role, &s.config_file_name}) {
    auto text = payload.ReadText();
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return s;
}

}  // namespace kovra::agent

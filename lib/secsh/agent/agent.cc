#include "secsh/agent/agent.h"

#include <fmt/format.h>

#include "authorizer/errors.h"
#include "encoding/hex.h"
#include "secsh/agent/messages.h"
#include "secsh/agent/ssh_proxy_key.h"
#include "secsh/sign_ssh.h"
#include "secsh/public_key.h"
#include "utils/logging/std_log.h"

namespace kovra::agent {
namespace {

using Bytes = std::vector<uint8_t>;

std::string TargetName(const TargetInfo& t) { return t.user_name + "@" + t.host_name; }

Bytes Failure(std::string_view text) {
  if (text.empty()) {
    stdlog::Print(">SSH_AGENT_FAILURE");
  } else {
    stdlog::Printf(">SSH_AGENT_FAILURE: {}\n", text);
  }
  return FailureFrame(text);
}

Bytes Success(std::string_view text) {
  stdlog::Print(">SSH_AGENT_SUCCESS");
  return SuccessFrame(text);
}

// Reads an int32 offset and limit.
Result<std::pair<int32_t, int32_t>> ReadRange(secsh::Reader& r) {
  auto offset = r.ReadI32();
  if (!offset) return std::unexpected(offset.error());
  auto limit = r.ReadI32();
  if (!limit) return std::unexpected(limit.error());
  return std::pair{*offset, *limit};
}

}  // namespace

void Context::AddPrivateKey(std::shared_ptr<const secsh::PrivateKey> key) {
  if (!key) return;
  auto pub = key->GetPublicKey();
  if (!pub) return;
  keys_[secsh::Fingerprint(*pub)] = std::move(key);
}

std::shared_ptr<const secsh::PrivateKey> Context::Find(const std::string& fingerprint) const {
  auto it = keys_.find(fingerprint);
  return it == keys_.end() ? nullptr : it->second;
}

std::shared_ptr<Agent> Agent::New(Options options) {
  return std::shared_ptr<Agent>(new Agent(std::move(options)));
}

std::string Agent::String() const {
  return fmt::format("api_client: '{}' id_types: 0x{:x} version: {}",
                     options_.ApiClient ? options_.ApiClient->Describe() : "", options_.IdTypes,
                     options_.Version);
}

Status Agent::CheckAuthorizerLoginStatus(const authorizer::Authorizer* auth) const {
  if (auth == nullptr || !auth->IsSessionAuthorizer() || !options_.TokenProvider) return {};
  return options_.TokenProvider->Status();
}

std::shared_ptr<const authorizer::Authorizer> Agent::GetAuthorizer() const {
  std::lock_guard lock(auth_mu_);
  return authorizer_;
}

std::shared_ptr<const RoleInfo> Agent::GetSelectedRole() const {
  std::lock_guard lock(mu_);
  return selectedRole_;
}

std::shared_ptr<const TargetInfo> Agent::GetSelectedTarget() const {
  std::lock_guard lock(mu_);
  return selectedTarget_;
}

std::shared_ptr<const RoleInfo> Agent::GetSelectedAWSRole() const {
  std::lock_guard lock(mu_);
  return selectedAWSRole_;
}

void Agent::clearLoginSession() {
  std::lock_guard lock(mu_);
  selectedTarget_.reset();
  selectedRole_.reset();
  selectedAWSRole_.reset();
}

Status Agent::checkLogin() {
  static const Error not_logged_in = Error::New("Not logged in");
  auto auth = GetAuthorizer();
  if (!auth || !CheckAuthorizerLoginStatus(auth.get())) return Fail(not_logged_in);
  if (!options_.RestClient) return Fail("Service not available");
  return {};
}

Result<std::vector<RoleInfo>> Agent::GetRoles(int32_t offset, int32_t limit) {
  if (auto st = checkLogin(); !st) return std::unexpected(st.error());
  return options_.RestClient->GetRoles(offset, limit);
}

Result<std::vector<HostInfo>> Agent::GetTargets(int32_t offset, int32_t limit) {
  if (auto st = checkLogin(); !st) return std::unexpected(st.error());
  return options_.RestClient->GetTargets(offset, limit, "SSH");
}

Result<std::vector<RoleInfo>> Agent::GetAWSRoles(int32_t offset, int32_t limit) {
  static const Error failed = Error::New("Operation failed");
  if (auto st = checkLogin(); !st) return std::unexpected(st.error());
  auto roles = options_.RestClient->GetAWSRoles(offset, limit);
  if (!roles) return Fail(failed);
  return roles;
}

Status Agent::SelectRole(const std::string& name) {
  if (name.empty()) {
    std::lock_guard lock(mu_);
    selectedRole_.reset();
    return {};
  }
  if (auto st = checkLogin(); !st) return st;
  auto match = options_.RestClient->SelectRole(name);
  if (!match) return std::unexpected(match.error());
  if (!*match) return Fail("Unknown role");
  std::lock_guard lock(mu_);
  selectedRole_ = std::make_shared<const RoleInfo>(std::move(**match));
  return {};
}

Status Agent::SelectTarget(const std::string& name) {
  if (name.empty()) {
    std::lock_guard lock(mu_);
    selectedTarget_.reset();
    return {};
  }
  if (auto st = checkLogin(); !st) return st;
  auto match = options_.RestClient->SelectSSHTarget(name);
  if (!match) return std::unexpected(match.error());
  if (!*match) return Fail("Unknown target");
  std::lock_guard lock(mu_);
  selectedTarget_ = std::make_shared<const TargetInfo>(std::move(**match));
  return {};
}

Status Agent::SelectAWSRole(const std::string& name) {
  if (name.empty()) {
    std::lock_guard lock(mu_);
    selectedAWSRole_.reset();
    return {};
  }
  if (auto st = checkLogin(); !st) return st;
  auto match = options_.RestClient->SelectAWSRole(name);
  if (!match) return std::unexpected(match.error());
  if (!*match) return Fail("Unknown role");
  std::lock_guard lock(mu_);
  selectedAWSRole_ = std::make_shared<const RoleInfo>(std::move(**match));
  return {};
}

AgentStatus Agent::GetAgentStatus() {
  AgentStatus status;
  status.AgentVersion = options_.Version;
  status.ConfigFileName = options_.ConfigFileName;
  if (const auto& rest = options_.RestClient) {
    if (auto user = rest->GetLoginStatus()) {
      status.Username = *user;
      status.LoginStatus = "logged in";
    } else {
      status.LoginStatus = user.error().Message();
    }
    status.Server = rest->GetBaseURL();
    if (auto version = rest->GetServerVersion()) {
      status.ServerVersion = *version;
    } else if (rest->IsUnknownAuthorityError(version.error())) {
      status.ServerVersion = "(failed to verify server certificate)";
    } else {
      status.ServerVersion = "(failed to fetch server version)";
    }
  }
  std::lock_guard lock(mu_);
  if (selectedTarget_) status.SelectedTarget = TargetName(*selectedTarget_);
  if (selectedRole_) status.SelectedRole = selectedRole_->name;
  return status;
}

Bytes Agent::identitiesReply(Context& context, std::shared_ptr<const authorizer::Authorizer> auth) {
  if (auto st = CheckAuthorizerLoginStatus(auth.get()); !st && options_.LoginError) {
    options_.LoginError(st.error());
  }
  std::vector<IdentityEntry> entries;
  bool ok = false;
  [&] {
    auto pub = options_.Key->GetPublicKey();
    stdlog::Print("Calling CA to get identities");
    stdlog::Printf("Key: {}\n", secsh::Fingerprint(*pub));
    std::shared_ptr<const TargetInfo> target;
    std::shared_ptr<const RoleInfo> role;
    {
      std::lock_guard lock(mu_);
      target = selectedTarget_;
      role = selectedRole_;
    }
    auto identities = options_.ApiClient->GetIdentities(
        options_.IdTypes, auth.get(), *pub, target ? target->host_id : "", target ? target->host_name : "",
        target ? target->user_name : "", target ? "SSH" : "", role ? role->id : "");
    if (!identities) return;
    stdlog::Print("CA operation succeeded");
    for (const auto& cert : identities->certificates) {
      stdlog::Printf("{}\n", cert.text);
      entries.push_back({cert.blob, "Kovra SSH certificate"});
    }
    for (const auto& principal : identities->principal_keys) {
      stdlog::Printf("Principal key '{}:{}': {}\n", principal.group_id, principal.id,
                     secsh::Fingerprint(*principal.public_key));
      auto blob = principal.public_key->Serialize();
      if (!blob) return;
      context.AddPrivateKey(std::make_shared<SshProxyKey>(shared_from_this(), auth, principal.id,
                                                          principal.group_id, principal.public_key));
      entries.push_back({std::move(*blob), principal.public_key->Comment()});
    }
    ok = true;
  }();
  if (!ok) {
    entries.clear();
  } else if (auto pub = options_.Key->GetPublicKey()) {
    if (auto blob = pub->Serialize()) entries.push_back({std::move(*blob), pub->Comment()});
  }
  stdlog::Print(">SSH2_AGENT_IDENTITIES_ANSWER");
  return IdentitiesFrame(entries);
}

Result<Bytes> Agent::signRequest(secsh::Reader& request, Context& context) {
  auto blob = request.ReadStringView();
  if (!blob) return std::unexpected(blob.error());
  auto key = secsh::DecodePublicKey(*blob, "Signature Key", "", "");
  if (!key) {
    stdlog::Printf("Failed to decode public key keyblob:\n{}", encoding::HexDump(*blob));
    return std::unexpected(key.error());
  }
  auto data = request.ReadStringView();
  if (!data) return std::unexpected(data.error());
  auto flags = request.ReadU32();
  if (!flags) return std::unexpected(flags.error());
  const std::string fingerprint = secsh::Fingerprint(**key);
  stdlog::Printf("<SSH2_AGENTC_SIGN_REQUEST: {} flags {:02x}\n", fingerprint, *flags);

  auto signer = context.Find(fingerprint);
  if (!signer) {
    stdlog::Printf("Unknown public key: {}\n", fingerprint);
    return Failure("");
  }
  std::string type;
  if (*flags & SSH_AGENT_RSA_SHA2_512) {
    type = "rsa-sha2-512";
  } else if (*flags & SSH_AGENT_RSA_SHA2_256) {
    type = "rsa-sha2-256";
  } else {
    type = (*key)->Type();
  }
  auto signature = secsh::SignSsh(*signer, type, *data);
  if (!signature) {
    stdlog::Printf("Failed to sign data: {}", signature.error().Message());
    return Failure("");
  }
  stdlog::Print(">SSH2_AGENT_SIGN_RESPONSE");
  return SignResponseFrame(*signature);
}

Result<Bytes> Agent::login(uint8_t type, secsh::Reader& request,
                           const std::shared_ptr<const authorizer::Authorizer>& auth) {
  std::string user, password, response;
  if (type == SSH2_AGENTC_LOGIN) {
    auto u = request.ReadText();
    if (!u) return std::unexpected(u.error());
    auto p = request.ReadText();
    if (!p) return std::unexpected(p.error());
    user = std::move(*u);
    password = std::move(*p);
    stdlog::Printf("<SSH2_AGENTC_LOGIN: {}\n", user);
  } else {
    auto r = request.ReadText();
    if (!r) return std::unexpected(r.error());
    response = std::move(*r);
    stdlog::Print("<SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE");
  }
  if (!auth) return Failure("Agent authentication method missing");
  if (!auth->IsSessionAuthorizer() || !options_.TokenProvider) return Failure("Invalid agent authentication method");
  const auto& provider = options_.TokenProvider;

  Status result;
  if (type == SSH2_AGENTC_LOGIN) {
    clearLoginSession();
    (void)provider->Logout();
    if (options_.LogoutNotify) options_.LogoutNotify();
    result = provider->Login(user, password);
  } else {
    result = provider->LoginChallengeResponse(response);
  }
  if (!result) {
    if (result.error().Is(authorizer::ErrChallengeResponseRequired())) {
      auto challenge = provider->LoginChallenge();
      if (!challenge) return Failure(challenge.error().Message());
      stdlog::Print(">SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST");
      return LoginChallengeFrame(challenge->instruction, challenge->challenge, challenge->echo);
    }
    return Failure(result.error().Message());
  }
  {
    std::lock_guard lock(auth_mu_);
    authorizer_ = auth;
  }
  if (options_.LoginNotify) options_.LoginNotify();
  return Success("");
}

Bytes Agent::logout(const std::shared_ptr<const authorizer::Authorizer>& auth) {
  stdlog::Print("<SSH2_AGENTC_LOGOUT");
  if (!auth) return Failure("Agent authentication method missing");
  if (!auth->IsSessionAuthorizer() || !options_.TokenProvider) return Failure("Invalid agent authentication method");
  clearLoginSession();
  (void)options_.TokenProvider->Logout();
  {
    std::lock_guard lock(auth_mu_);
    authorizer_.reset();
  }
  if (options_.LogoutNotify) options_.LogoutNotify();
  return Success("");
}

Result<Bytes> Agent::ProcessMessage(secsh::Reader& request, Context& context,
                                    std::shared_ptr<const authorizer::Authorizer> auth) {
  if (!auth) auth = GetAuthorizer();
  auto type = request.ReadU8();
  if (!type) return std::unexpected(type.error());

  switch (*type) {
    case SSH2_AGENTC_REQUEST_IDENTITIES:
      stdlog::Print("<SSH2_AGENTC_REQUEST_IDENTITIES");
      return identitiesReply(context, auth);

    case SSH2_AGENTC_SIGN_REQUEST:
      return signRequest(request, context);

    case SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT: {
      stdlog::Print("<SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT");
      std::string fields[5];
      for (auto& field : fields) {
        auto text = request.ReadText();
        if (!text) return std::unexpected(text.error());
        field = std::move(*text);
      }
      auto gateway = authorizer::NewGatewayAuthorizer(options_.SignerId, options_.SecretBase64, fields[0],
                                                      fields[1], fields[2], fields[3], fields[4]);
      if (!gateway) return std::unexpected(gateway.error());
      return identitiesReply(context, std::move(*gateway));
    }

    case SSH2_AGENTC_LOGIN:
    case SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE:
      return login(*type, request, auth);

    case SSH2_AGENTC_LOGOUT:
      return logout(auth);

    case SSH2_AGENTC_ROLES_REQUEST: {
      auto range = ReadRange(request);
      if (!range) return std::unexpected(range.error());
      stdlog::Printf("<SSH2_AGENTC_ROLES_REQUEST: offset {} limit {}\n", range->first, range->second);
      auto roles = GetRoles(range->first, range->second);
      if (!roles) return Failure(roles.error().Message());
      auto selected = GetSelectedRole();
      std::vector<FlaggedName> names;
      for (const auto& role : *roles) names.push_back({role.name, selected && selected->name == role.name});
      stdlog::Print(">SSH2_AGENTC_ROLES_RESPONSE");
      return RolesFrame(names);
    }

    case SSH2_AGENTC_SELECT_ROLE_REQUEST: {
      auto name = request.ReadText();
      if (!name) return std::unexpected(name.error());
      stdlog::Printf("<SSH2_AGENTC_SELECT_ROLE_REQUEST: name {}\n", *name);
      if (auto st = SelectRole(*name); !st) return Failure(st.error().Message());
      auto selected = GetSelectedRole();
      return Success(selected ? selected->name : "");
    }

    case SSH2_AGENTC_TARGETS_REQUEST: {
      auto range = ReadRange(request);
      if (!range) return std::unexpected(range.error());
      stdlog::Printf("<SSH2_AGENTC_TARGETS_REQUEST: offset {} limit {}\n", range->first, range->second);
      auto hosts = GetTargets(range->first, range->second);
      if (!hosts) return Failure(hosts.error().Message());
      auto selected = GetSelectedTarget();
      const std::string selected_name = selected ? TargetName(*selected) : "";
      std::vector<TargetHostEntry> entries;
      for (const auto& host : *hosts) {
        TargetHostEntry entry{host.name, {}};
        for (const auto& target : host.targets) {
          const std::string name = TargetName(target);
          entry.accounts.push_back({name, selected && selected_name == name, target.roles});
        }
        entries.push_back(std::move(entry));
      }
      stdlog::Print(">SSH2_AGENTC_TARGETS_RESPONSE");
      return TargetsFrame(entries);
    }

    case SSH2_AGENTC_SELECT_TARGET_REQUEST: {
      auto name = request.ReadText();
      if (!name) return std::unexpected(name.error());
      stdlog::Printf("<SSH2_AGENTC_SELECT_TARGET_REQUEST: name {}\n", *name);
      if (auto st = SelectTarget(*name); !st) return Failure(st.error().Message());
      auto selected = GetSelectedTarget();
      return Success(selected ? TargetName(*selected) : "");
    }

    case SSH2_AGENTC_STATUS_REQUEST: {
      stdlog::Print("<SSH2_AGENTC_STATUS_REQUEST\n");
      AgentStatus s = GetAgentStatus();
      stdlog::Print(">SSH2_AGENTC_STATUS_RESPONSE");
      return StatusFrame({s.Server, s.ServerVersion, s.AgentVersion, s.LoginStatus, s.Username,
                          s.SelectedTarget, s.SelectedRole, s.SelectedAWSRole, s.ConfigFileName});
    }

    case SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST: {
      auto name = request.ReadText();
      if (!name) return Failure("Operation failed");
      stdlog::Printf("<SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST: name {}\n", *name);
      if (auto st = SelectAWSRole(*name); !st) return Failure(st.error().Message());
      auto selected = GetSelectedAWSRole();
      return Success(selected ? selected->name : "");
    }

    case SSH2_AGENTC_AWS_ROLES_REQUEST: {
      auto range = ReadRange(request);
      if (!range) return std::unexpected(range.error());
      stdlog::Printf("<SSH2_AGENTC_AWS_ROLES_REQUEST: offset {} limit {}\n", range->first, range->second);
      auto roles = GetAWSRoles(range->first, range->second);
      if (!roles) return Failure(roles.error().Message());
      std::vector<FlaggedName> names;
      {
        std::lock_guard lock(mu_);
        const std::string selected =
            selectedAWSRole_ ? selectedAWSRole_->name + "|" + selectedAWSRole_->description : "";
        for (const auto& role : *roles) {
          std::string name = role.name + "|" + role.description;
          const bool flag = selectedAWSRole_ && name == selected;
          names.push_back({std::move(name), flag});
        }
      }
      stdlog::Print(">SSH2_AGENTC_AWS_ROLES_RESPONSE");
      return AwsRolesFrame(names);
    }

    default:
      stdlog::Printf("<MessageType={}\n", *type);
      return Failure(fmt::format("Unknown message type {}", *type));
  }
}

}  // namespace kovra::agent

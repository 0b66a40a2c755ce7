/*
 * Answers SSH agent messages. ProcessMessage reads the type byte, refuses some types on a
 * forwarded connection, decodes the payload and calls one handler, whose encoded reply is the
 * result. A refusal is an encoded failure reply; an error result is kept for requests that cannot
 * be decoded or used. Context holds what one connection has gathered: signing keys, decoded key
 * blobs and session bindings. Agent holds what connections share, the authorizer under auth_mu_
 * and the selected target and roles under mu_; no function here holds both locks together. A
 * signing request finds only keys already added to its Context.
 */
#include "secsh/agent/agent.h"

#include <algorithm>

#include <fmt/format.h>

#include "authorizer/errors.h"
#include "encoding/hex.h"
#include "secsh/agent/messages.h"
#include "secsh/agent/ssh_proxy_key.h"
#include "secsh/sign_ssh.h"
#include "secsh/verify_ssh.h"
#include "secsh/public_key.h"
#include "utils/logging/std_log.h"

namespace kovra::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives for example "root@web1". This text is also how targetsReply recognises the selected
// target.
std::string targetName(const TargetInfo& t) { return t.user_name + "@" + t.host_name; }

// The refusal is an ordinary encoded reply, so callers return it as a value and not as an error.
// With an empty text the client learns no reason.
Bytes failure(std::string_view text) {
  if (text.empty()) {
    stdlog::Print(">SSH_AGENT_FAILURE");
  } else {
    stdlog::Printf(">SSH_AGENT_FAILURE: {}\n", text);
  }
  return FailureReply{std::string(text)}.Encode();
}

Bytes success(std::string_view text) {
  stdlog::Print(">SSH_AGENT_SUCCESS");
  return SuccessReply{std::string(text)}.Encode();
}

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// Decodes a request of type M from `payload` and hands it to `handler`; an
// undecodable request is the caller's error.
template <class M, class Handler>
Result<Bytes> dispatch(secsh::Reader& payload, Handler&& handler) {
  // The decoded request lives here and is passed as an lvalue, so a handler can take it by
  // non-const reference and wipe a secret in it before it is destroyed.
  auto request = M::Decode(payload);
  if (!request) return std::unexpected(request.error());
  return handler(*request);
}

}  // namespace

// A null key or one without a public key is skipped silently. Keys are stored by fingerprint, so
// adding the same key again, as a repeated identities request does, replaces the earlier object
// and the map does not grow.
void Context::AddPrivateKey(std::shared_ptr<const secsh::PrivateKey> key) {
  if (!key) return;
  auto pub = key->GetPublicKey();
  if (!pub) return;
  keys_[secsh::Fingerprint(*pub)] = std::move(key);
}

// Compares the raw bytes in a linear scan, kept short by the limit in RememberBlob. The pointer
// leads into blobs_ and is good only until the next RememberBlob.
const Context::BlobKey* Context::LookupBlob(secsh::ByteView blob) const {
  for (const auto& [bytes, key] : blobs_) {
    if (std::ranges::equal(bytes, blob)) return &key;
  }
  return nullptr;
}

void Context::RememberBlob(secsh::ByteView blob, BlobKey key) {
  // New entries go to the back, so the front one is the oldest. Losing it costs signRequest one
  // more decoding.
  if (blobs_.size() >= kMaxBlobs) blobs_.erase(blobs_.begin());
  blobs_.emplace_back(std::vector<uint8_t>(blob.begin(), blob.end()), std::move(key));
}

std::shared_ptr<const secsh::PrivateKey> Context::Find(const std::string& fingerprint) const {
  auto it = keys_.find(fingerprint);
  return it == keys_.end() ? nullptr : it->second;
}

// Records one hop of the connection. A repeat of a known session with the same host key succeeds
// without a new entry, even when the list is full, since it is looked for first. After a binding
// that is not forwarded nothing more may be added: forwarded A, then plain B is accepted, and a
// further C is refused.
Status Context::Bind(std::vector<uint8_t> host_key, std::vector<uint8_t> session_id, bool forwarded) {
  for (const Binding& b : bindings_) {
    if (b.session_id == session_id) {
      if (b.host_key == host_key) return {};
      return Fail("Session already bound to another host key");
    }
  }
  if (bindings_.size() >= kMaxSessionBindings) return Fail("Too many session bindings");
  if (!bindings_.empty() && !bindings_.back().forwarded) return Fail("Connection already bound for authentication");
  bindings_.push_back({std::move(host_key), std::move(session_id), forwarded});
  // Stays set once a forwarded binding was accepted; a later plain binding does not lift the
  // limits that ProcessMessage puts on such a connection.
  forwarded_ = forwarded_ || forwarded;
  return {};
}

const Error& ErrForwardedConnection() {
  static const Error err = Error::New("Not allowed on a forwarded connection");
  return err;
}

// Types not listed are let through, among them listing identities, signing and the session binding
// itself. A new message type that reads or changes the login or the selections has to be added
// here to be refused.
bool RefusedWhenForwarded(uint8_t type) {
  switch (type) {
    case SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT:
    case SSH2_AGENTC_LOGIN:
    case SSH2_AGENTC_LOGOUT:
    case SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE:
    case SSH2_AGENTC_ROLES_REQUEST:
    case SSH2_AGENTC_SELECT_ROLE_REQUEST:
    case SSH2_AGENTC_TARGETS_REQUEST:
    case SSH2_AGENTC_SELECT_TARGET_REQUEST:
    case SSH2_AGENTC_STATUS_REQUEST:
    case SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST:
    case SSH2_AGENTC_AWS_ROLES_REQUEST:
    case SSH2_AGENTC_RELOAD_REQUEST:
      return true;
    default:
      return false;
  }
}

// The agent must be owned by a shared_ptr, because identitiesReply calls shared_from_this to give
// its proxy keys a share in it.
std::shared_ptr<Agent> Agent::New(Options options) {
  return std::shared_ptr<Agent>(new Agent(std::move(options)));
}

std::string Agent::String() const {
  return fmt::format("api_client: '{}' id_types: 0x{:x} version: {}",
                     options_.ApiClient ? options_.ApiClient->Describe() : "", options_.IdTypes,
                     options_.Version);
}

// The session's token provider when `auth` is a session authorizer, else null.
authorizer::TokenProvider* Agent::sessionProvider(const authorizer::Authorizer* auth) const {
  if (auth == nullptr || !auth->IsSessionAuthorizer()) return nullptr;
  return options_.TokenProvider.get();
}

// With no provider there is nothing to ask, so an authorizer that is not a session one counts as
// logged in.
Status Agent::CheckAuthorizerLoginStatus(const authorizer::Authorizer* auth) const {
  authorizer::TokenProvider* provider = sessionProvider(auth);
  if (!provider) return {};
  return provider->Status();
}

std::shared_ptr<const authorizer::Authorizer> Agent::GetAuthorizer() const {
  std::lock_guard lock(auth_mu_);
  return authorizer_;
}

// The objects handed out are const and replaced whole, so the caller can read its copy without mu_
// while another thread selects something else.
std::shared_ptr<const RoleInfo> Agent::GetSelectedRole() const {
  std::lock_guard lock(mu_);
  return selected_role_;
}

std::shared_ptr<const TargetInfo> Agent::GetSelectedTarget() const {
  std::lock_guard lock(mu_);
  return selected_target_;
}

std::shared_ptr<const RoleInfo> Agent::GetSelectedAWSRole() const {
  std::lock_guard lock(mu_);
  return selected_aws_role_;
}

void Agent::clearLoginSession() {
  std::lock_guard lock(mu_);
  selected_target_.reset();
  selected_role_.reset();
  selected_aws_role_.reset();
}

// A missing authorizer and a failed login status give the same text. Success also means that
// RestClient is set, which lets the callers below use it unchecked.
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
  // The server's own error is replaced by one general text here, unlike in GetRoles and
  // GetTargets; errors from checkLogin pass unchanged.
  if (!roles) return Fail(failed);
  return roles;
}

// An empty name clears the selection and needs no login. Otherwise the server looks the name up,
// with three outcomes: an error is passed on, an empty match becomes "Unknown role", and a match
// is stored. A failure leaves the earlier selection in place.
Status Agent::SelectRole(const std::string& name) {
  if (name.empty()) {
    std::lock_guard lock(mu_);
    selected_role_.reset();
    return {};
  }
  if (auto st = checkLogin(); !st) return st;
  auto match = options_.RestClient->SelectRole(name);
  if (!match) return std::unexpected(match.error());
  if (!*match) return Fail("Unknown role");
  std::lock_guard lock(mu_);
  selected_role_ = std::make_shared<const RoleInfo>(std::move(**match));
  return {};
}

Status Agent::SelectTarget(const std::string& name) {
  if (name.empty()) {
    std::lock_guard lock(mu_);
    selected_target_.reset();
    return {};
  }
  if (auto st = checkLogin(); !st) return st;
  auto match = options_.RestClient->SelectSSHTarget(name);
  if (!match) return std::unexpected(match.error());
  if (!*match) return Fail("Unknown target");
  // Locked only after the server has answered, so a slow lookup does not block readers of the
  // selection.
  std::lock_guard lock(mu_);
  selected_target_ = std::make_shared<const TargetInfo>(std::move(**match));
  return {};
}

Status Agent::SelectAWSRole(const std::string& name) {
  if (name.empty()) {
    std::lock_guard lock(mu_);
    selected_aws_role_.reset();
    return {};
  }
  if (auto st = checkLogin(); !st) return st;
  auto match = options_.RestClient->SelectAWSRole(name);
  if (!match) return std::unexpected(match.error());
  if (!*match) return Fail("Unknown role");
  std::lock_guard lock(mu_);
  selected_aws_role_ = std::make_shared<const RoleInfo>(std::move(**match));
  return {};
}

void Agent::ReplaceSelectedAWSRole(const std::shared_ptr<const RoleInfo>& expected,
                                   std::shared_ptr<const RoleInfo> replacement) {
  std::lock_guard lock(mu_);
  // Compares the pointers, not the contents: the replacement is dropped when another selection was
  // made after the caller took expected, even if the new one has the same name.
  if (selected_aws_role_ == expected) selected_aws_role_ = std::move(replacement);
}

// Does not fail: a server problem becomes text in the status fields. Without a RestClient the
// login and server fields keep their defaults.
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
  // Taken after the server calls, so they do not run under mu_.
  std::lock_guard lock(mu_);
  if (selected_target_) status.SelectedTarget = targetName(*selected_target_);
  if (selected_role_) status.SelectedRole = selected_role_->name;
  return status;
}

// Asks the CA for certificates and principal keys and lists them, then the agent's own key.
// Principal keys are also put into context as SshProxyKey objects, so a later signRequest on this
// connection finds them by fingerprint.
Bytes Agent::identitiesReply(Context& context, std::shared_ptr<const authorizer::Authorizer> auth) {
  // A bad login is reported to LoginError but does not stop the request; the CA is still asked.
  if (auto st = CheckAuthorizerLoginStatus(auth.get()); !st && options_.LoginError) {
    options_.LoginError(st.error());
  }
  std::vector<IdentityEntry> entries;
  bool ok = false;
  // A return inside this lambda leaves ok false and continues below it, so a failed CA call or a
  // key that cannot be serialised gives an empty identities answer, not a failure reply.
  [&] {
    auto pub = options_.Key->GetPublicKey();
    stdlog::Print("Calling CA to get identities");
    if (stdlog::Enabled()) stdlog::Printf("Key: {}\n", secsh::Fingerprint(*pub));
    std::shared_ptr<const TargetInfo> target;
    std::shared_ptr<const RoleInfo> role;
    {
      // Both selections are copied under one lock, so they come from the same moment, and the lock
      // is gone before the CA is called.
      std::lock_guard lock(mu_);
      target = selected_target_;
      role = selected_role_;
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
      if (stdlog::Enabled()) {
        stdlog::Printf("Principal key '{}:{}': {}\n", principal.group_id, principal.id,
                       secsh::Fingerprint(*principal.public_key));
      }
      auto blob = principal.public_key->Serialize();
      if (!blob) return;
      context.AddPrivateKey(std::make_shared<SshProxyKey>(shared_from_this(), auth, principal.id,
                                                          principal.group_id, principal.public_key));
      entries.push_back({std::move(*blob), principal.public_key->Comment()});
    }
    ok = true;
  }();
  if (!ok) {
    // Drops a partial list, for example two certificates followed by a principal key that cannot
    // be serialised. Keys already added to context stay there.
    entries.clear();
  } else if (auto pub = options_.Key->GetPublicKey()) {
    if (auto blob = pub->Serialize()) entries.push_back({std::move(*blob), pub->Comment()});
  }
  stdlog::Print(">SSH2_AGENT_IDENTITIES_ANSWER");
  return IdentitiesAnswer{std::move(entries)}.Encode();
}

// Builds a gateway authorizer from the account named in the request and lists identities with it
// in place of the login's. authorizer_ is not touched, but the proxy keys made on the way are
// created with the gateway one.
Result<Bytes> Agent::identitiesForAccount(const IdentitiesForAccountRequest& request, Context& context) {
  auto gateway = authorizer::NewGatewayAuthorizer(options_.SignerId, options_.SecretBase64, request.user_name,
                                                  request.user_name_source, request.user_name_source_id,
                                                  request.target_user_name, request.target_host_name);
  if (!gateway) return std::unexpected(gateway.error());
  return identitiesReply(context, std::move(*gateway));
}

// Turns the key blob into a fingerprint, finds the signer in context and signs. A blob that cannot
// be decoded is an error result; an unknown key or a failed signature is a failure reply without a
// reason.
Result<Bytes> Agent::signRequest(const SignRequest& request, Context& context) {
  const Context::BlobKey* known = context.LookupBlob(request.key_blob);
  if (!known) {
    auto key = secsh::DecodePublicKey(request.key_blob, "Signature Key", "", "");
    if (!key) {
      stdlog::Printf("Failed to decode public key keyblob:\n{}", encoding::HexDump(request.key_blob));
      return std::unexpected(key.error());
    }
    context.RememberBlob(request.key_blob, {secsh::Fingerprint(**key), (*key)->Type()});
    // Looked up again because the entry now lives in blobs_, and known must point at that copy.
    known = context.LookupBlob(request.key_blob);
  }
  const std::string& fingerprint = known->fingerprint;
  stdlog::Printf("<SSH2_AGENTC_SIGN_REQUEST: {} flags {:02x}\n", fingerprint, request.flags);

  auto signer = context.Find(fingerprint);
  if (!signer) {
    stdlog::Printf("Unknown public key: {}\n", fingerprint);
    return failure("");
  }
  std::string_view type = known->type;
  // The flags choose the RSA hash in place of the key's own type name. With both set, 512 wins
  // because it is tested first.
  if (request.flags & SSH_AGENT_RSA_SHA2_512) {
    type = "rsa-sha2-512";
  } else if (request.flags & SSH_AGENT_RSA_SHA2_256) {
    type = "rsa-sha2-256";
  }
  auto signature = secsh::SignSsh(*signer, type, request.data);
  if (!signature) {
    stdlog::Printf("Failed to sign data: {}", signature.error().Message());
    return failure("");
  }
  stdlog::Print(">SSH2_AGENT_SIGN_RESPONSE");
  return SignResponse{std::move(*signature)}.Encode();
}

// SSH_AGENTC_EXTENSION: only OpenSSH's session binding is known. The host
// key must have signed the session identifier; a binding that does not
// check is refused and leaves the connection as it was.
Result<Bytes> Agent::extension(secsh::Reader& request, Context& context) {
  // Any other extension is an unknown request, as before extensions were
  // known: refused, the connection stays open.
  auto name = request.ReadText();
  stdlog::Printf("<SSH_AGENTC_EXTENSION: {}\n", name ? *name : std::string());
  // A name that cannot be read is treated like an unknown extension.
  if (!name || *name != kSessionBindExtension) {
    return failure(fmt::format("Unknown message type {}", +SSH_AGENTC_EXTENSION));
  }
  auto bind = SessionBindRequest::Decode(request);
  if (!bind) return std::unexpected(bind.error());
  auto host_key = secsh::DecodePublicKey(bind->host_key, "", "", "");
  if (!host_key) return failure(fmt::format("Invalid session host key: {}", host_key.error().Message()));
  if (auto verified = secsh::VerifySsh(**host_key, bind->session_id, bind->signature); !verified) {
    return failure(fmt::format("Invalid session binding: {}", verified.error().Message()));
  }
  if (auto bound = context.Bind(Bytes(bind->host_key.begin(), bind->host_key.end()),
                                Bytes(bind->session_id.begin(), bind->session_id.end()), bind->is_forwarding);
      !bound) {
    return failure(bound.error().Message());
  }
  stdlog::Printf("Session bound to host key {}{}\n", secsh::Fingerprint(**host_key),
                 bind->is_forwarding ? " (forwarded)" : "");
  return success("");
}

// Ends the old session before trying the new one, so a failed login does not bring back the
// earlier selections. LogoutNotify is called first, even when nobody was logged in, and
// LoginNotify only if finishLogin succeeds.
Bytes Agent::login(const LoginRequest& request, const AuthorizerRef& auth) {
  stdlog::Printf("<SSH2_AGENTC_LOGIN: {}\n", request.user_name);
  if (!auth) return failure("Agent authentication method missing");
  authorizer::TokenProvider* provider = sessionProvider(auth.get());
  if (!provider) return failure("Invalid agent authentication method");
  clearLoginSession();
  (void)provider->Logout();
  if (options_.LogoutNotify) options_.LogoutNotify();
  return finishLogin(provider->Login(request.user_name, request.password), *provider, auth);
}

Bytes Agent::loginChallengeResponse(const LoginChallengeResponse& request, const AuthorizerRef& auth) {
  stdlog::Print("<SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE");
  if (!auth) return failure("Agent authentication method missing");
  authorizer::TokenProvider* provider = sessionProvider(auth.get());
  if (!provider) return failure("Invalid agent authentication method");
  // The old session was cleared by login already. finishLogin may answer with a further challenge,
  // so several rounds are possible.
  return finishLogin(provider->LoginChallengeResponse(request.text), *provider, auth);
}

// A login step's reply: the next challenge, the failure, or success with the
// session's authorizer kept.
Bytes Agent::finishLogin(Status result, authorizer::TokenProvider& provider, const AuthorizerRef& auth) {
  if (!result) {
    // Not a failure: the provider wants one more answer. The challenge is sent as the reply, and
    // the client comes back through loginChallengeResponse.
    if (result.error().Is(authorizer::ErrChallengeResponseRequired())) {
      auto challenge = provider.LoginChallenge();
      if (!challenge) return failure(challenge.error().Message());
      stdlog::Print(">SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST");
      return LoginChallengeRequest{challenge->instruction, challenge->challenge, challenge->echo}.Encode();
    }
    return failure(result.error().Message());
  }
  {
    std::lock_guard lock(auth_mu_);
    // Kept only after success; ProcessMessage uses it for later requests that come without an
    // authorizer.
    authorizer_ = auth;
  }
  if (options_.LoginNotify) options_.LoginNotify();
  return success("");
}

Bytes Agent::logout(const AuthorizerRef& auth) {
  stdlog::Print("<SSH2_AGENTC_LOGOUT");
  if (!auth) return failure("Agent authentication method missing");
  authorizer::TokenProvider* provider = sessionProvider(auth.get());
  if (!provider) return failure("Invalid agent authentication method");
  // Selections, provider session and authorizer go in this order, and LogoutNotify follows when
  // the agent has let go of them, with no lock held.
  clearLoginSession();
  (void)provider->Logout();
  {
    std::lock_guard lock(auth_mu_);
    authorizer_.reset();
  }
  if (options_.LogoutNotify) options_.LogoutNotify();
  return success("");
}

Bytes Agent::rolesReply(const RolesRequest& request) {
  stdlog::Printf("<SSH2_AGENTC_ROLES_REQUEST: offset {} limit {}\n", request.offset, request.limit);
  auto roles = GetRoles(request.offset, request.limit);
  if (!roles) return failure(roles.error().Message());
  auto selected = GetSelectedRole();
  RolesResponse reply;
  // Marked by name. The selected role may lie outside the requested page, and then no entry
  // carries the mark.
  for (const auto& role : *roles) reply.names.push_back({role.name, selected && selected->name == role.name});
  stdlog::Print(">SSH2_AGENTC_ROLES_RESPONSE");
  return reply.Encode();
}

Bytes Agent::targetsReply(const TargetsRequest& request) {
  stdlog::Printf("<SSH2_AGENTC_TARGETS_REQUEST: offset {} limit {}\n", request.offset, request.limit);
  auto hosts = GetTargets(request.offset, request.limit);
  if (!hosts) return failure(hosts.error().Message());
  auto selected = GetSelectedTarget();
  const std::string selected_name = selected ? targetName(*selected) : "";
  TargetsResponse reply;
  for (const auto& host : *hosts) {
    TargetHostEntry entry{host.name, {}};
    for (const auto& target : host.targets) {
      std::string name = targetName(target);
      const bool flag = selected && selected_name == name;
      entry.accounts.push_back({std::move(name), flag, target.roles});
    }
    reply.hosts.push_back(std::move(entry));
  }
  stdlog::Print(">SSH2_AGENTC_TARGETS_RESPONSE");
  return reply.Encode();
}

Bytes Agent::awsRolesReply(const AwsRolesRequest& request) {
  stdlog::Printf("<SSH2_AGENTC_AWS_ROLES_REQUEST: offset {} limit {}\n", request.offset, request.limit);
  auto roles = GetAWSRoles(request.offset, request.limit);
  if (!roles) return failure(roles.error().Message());
  AwsRolesResponse reply;
  {
    // Held over the loop, which makes no server call. Name and description are compared together:
    // admin|prod and admin|dev are two roles although both are named admin.
    std::lock_guard lock(mu_);
    const std::string selected =
        selected_aws_role_ ? selected_aws_role_->name + "|" + selected_aws_role_->description : "";
    for (const auto& role : *roles) {
      std::string name = role.name + "|" + role.description;
      const bool flag = selected_aws_role_ && name == selected;
      reply.names.push_back({std::move(name), flag});
    }
  }
  stdlog::Print(">SSH2_AGENTC_AWS_ROLES_RESPONSE");
  return reply.Encode();
}

Bytes Agent::selectRoleReply(const SelectRoleRequest& request) {
  stdlog::Printf("<SSH2_AGENTC_SELECT_ROLE_REQUEST: name {}\n", request.text);
  if (auto st = SelectRole(request.text); !st) return failure(st.error().Message());
  auto selected = GetSelectedRole();
  // Empty after the selection was cleared.
  return success(selected ? selected->name : "");
}

Bytes Agent::selectTargetReply(const SelectTargetRequest& request) {
  stdlog::Printf("<SSH2_AGENTC_SELECT_TARGET_REQUEST: name {}\n", request.text);
  if (auto st = SelectTarget(request.text); !st) return failure(st.error().Message());
  auto selected = GetSelectedTarget();
  return success(selected ? targetName(*selected) : "");
}

Bytes Agent::selectAwsRoleReply(const SelectAwsRoleRequest& request) {
  stdlog::Printf("<SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST: name {}\n", request.text);
  if (auto st = SelectAWSRole(request.text); !st) return failure(st.error().Message());
  auto selected = GetSelectedAWSRole();
  return success(selected ? selected->name : "");
}

Bytes Agent::statusReply() {
  stdlog::Print("<SSH2_AGENTC_STATUS_REQUEST\n");
  // Server trouble is part of the status text, so it does not turn into a failure reply.
  StatusResponse reply{GetAgentStatus()};
  stdlog::Print(">SSH2_AGENTC_STATUS_RESPONSE");
  return reply.Encode();
}

// The reader must stand at the type byte; the handlers read the payload from what is left. An
// authorizer given by the caller goes before the one kept by finishLogin.
Result<Bytes> Agent::ProcessMessage(secsh::Reader& request, Context& context,
                                    std::shared_ptr<const authorizer::Authorizer> auth) {
  if (!auth) auth = GetAuthorizer();
  auto type = request.ReadU8();
  if (!type) return std::unexpected(type.error());

  // Tested before the payload is decoded, so the password of a refused login is not even read.
  if (context.Forwarded() && RefusedWhenForwarded(*type)) {
    stdlog::Printf("<MessageType={} on a forwarded connection\n", *type);
    return failure(ErrForwardedConnection().Message());
  }
  switch (*type) {
    case SSH2_AGENTC_REQUEST_IDENTITIES:
      stdlog::Print("<SSH2_AGENTC_REQUEST_IDENTITIES");
      return identitiesReply(context, auth);
    case SSH2_AGENTC_SIGN_REQUEST:
      return dispatch<SignRequest>(request, [&](const SignRequest& r) { return signRequest(r, context); });
    case SSH_AGENTC_EXTENSION:
      // Not through dispatch: the extension name comes first and decides how the rest is decoded.
      return extension(request, context);
    case SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT:
      stdlog::Print("<SSH2_AGENTC_REQUEST_IDENTITIES_FOR_ACCOUNT");
      return dispatch<IdentitiesForAccountRequest>(
          request, [&](const IdentitiesForAccountRequest& r) { return identitiesForAccount(r, context); });
    case SSH2_AGENTC_LOGIN:
      return dispatch<LoginRequest>(request, [&](LoginRequest& r) {
        Bytes reply = login(r, auth);
        // Wiped only after the reply is built, since login still needs the password.
        wipe(r.password);
        return reply;
      });
    case SSH2_AGENTC_LOGIN_CHALLENGE_RESPONSE:
      return dispatch<LoginChallengeResponse>(request, [&](LoginChallengeResponse& r) {
        Bytes reply = loginChallengeResponse(r, auth);
        wipe(r.text);
        return reply;
      });
    case SSH2_AGENTC_LOGOUT:
      return logout(auth);
    case SSH2_AGENTC_ROLES_REQUEST:
      return dispatch<RolesRequest>(request, [&](const RolesRequest& r) { return rolesReply(r); });
    case SSH2_AGENTC_SELECT_ROLE_REQUEST:
      return dispatch<SelectRoleRequest>(request, [&](const SelectRoleRequest& r) { return selectRoleReply(r); });
    case SSH2_AGENTC_TARGETS_REQUEST:
      return dispatch<TargetsRequest>(request, [&](const TargetsRequest& r) { return targetsReply(r); });
    case SSH2_AGENTC_SELECT_TARGET_REQUEST:
      return dispatch<SelectTargetRequest>(request,
                                           [&](const SelectTargetRequest& r) { return selectTargetReply(r); });
    case SSH2_AGENTC_STATUS_REQUEST:
      return statusReply();
    case SSH2_AGENTC_SELECT_AWS_ROLE_REQUEST: {
      // The one request whose undecodable payload keeps the connection open.
      auto r = SelectAwsRoleRequest::Decode(request);
      if (!r) return failure("Operation failed");
      return selectAwsRoleReply(*r);
    }
    case SSH2_AGENTC_AWS_ROLES_REQUEST:
      return dispatch<AwsRolesRequest>(request, [&](const AwsRolesRequest& r) { return awsRolesReply(r); });
    default:
      stdlog::Printf("<MessageType={}\n", *type);
      return failure(fmt::format("Unknown message type {}", *type));
  }
}

}  // namespace kovra::agent

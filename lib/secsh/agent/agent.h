// The agent's state and request processing, shared by the agents.
//
// An Agent owns the ephemeral key, the clients of the server (behind the two
// small interfaces below), the login state and the user's selections of
// target, role and AWS role. ProcessMessage turns one framed request into one
// reply frame. A Context belongs to one client connection and holds the keys
// that connection may sign with.
//
//   auto agent = Agent::New(std::move(options));
//   Context ctx;
//   ctx.AddPrivateKey(ephemeral_key);
//   Result<Bytes> reply = agent->ProcessMessage(request, ctx, authorizer);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "authorizer/authorizer.h"
#include "authorizer/identity_type.h"
#include "errors/error.h"
#include "secsh/agent/messages.h"
#include "secsh/buffer.h"
#include "secsh/private_key.h"
#include "secsh/public_key.h"


namespace kovra::agent {

// A role as the agent shows and selects it (roles and AWS roles alike).
struct RoleInfo {
  std::string id;
  std::string name;
  std::string description;  // AWS roles
};

// One account on a host: the target of an SSH login.
struct TargetInfo {
  std::string host_id;
  std::string host_name;
  std::string user_name;
  std::vector<std::string> roles;  // names of the roles that grant it
};

struct HostInfo {
  std::string name;
  std::vector<TargetInfo> targets;
};

// What the CA issued for the ephemeral key.
struct CaIdentities {
  struct Certificate {
    std::vector<uint8_t> blob;  // the certificate blob offered to SSH clients
    std::string text;           // its text form for the trace log; empty while the log is off
  };
  struct PrincipalKey {
    std::string id;
    std::string group_id;
    std::shared_ptr<const secsh::PublicKey> public_key;
  };
  std::vector<Certificate> certificates;
  std::vector<PrincipalKey> principal_keys;
};

// The CA as the agent uses it (the authorizer client underneath).
class CaService {
 public:
  virtual ~CaService() = default;
  virtual std::string Describe() const = 0;
  // Identities for the ephemeral key; the target and role fields are empty
  // when nothing is selected.
  virtual Result<CaIdentities> GetIdentities(uint32_t id_types, const authorizer::Authorizer* auth,
                                             const secsh::PublicKey& key, const std::string& host_id,
                                             const std::string& host_name, const std::string& user_name,
                                             const std::string& service, const std::string& role_id) = 0;
  // An SSH signature blob made by the CA with a principal key.
  virtual Result<std::vector<uint8_t>> SignWithPrincipalKey(const std::string& id, const std::string& group_id,
                                                            const secsh::PublicKey& key,
                                                            const std::string& signature_type,
                                                            std::span<const uint8_t> data,
                                                            const authorizer::Authorizer* auth) = 0;
};

// The role and host stores as the agent uses them (the REST client
// underneath). A Select* call answers nullopt when nothing matches the name.
class DirectoryService {
 public:
  virtual ~DirectoryService() = default;
  virtual std::string GetBaseURL() const = 0;
  virtual Result<std::string> GetServerVersion() = 0;
  // The user's principal, or an error such as "logged out".
  virtual Result<std::string> GetLoginStatus() = 0;
  virtual bool IsUnknownAuthorityError(const Error& err) const = 0;
  virtual Result<std::vector<RoleInfo>> GetRoles(int32_t offset, int32_t limit) = 0;
  virtual Result<std::optional<RoleInfo>> SelectRole(const std::string& name) = 0;
  virtual Result<std::vector<HostInfo>> GetTargets(int32_t offset, int32_t limit, const std::string& service) = 0;
  virtual Result<std::optional<TargetInfo>> SelectSSHTarget(const std::string& name) = 0;
  virtual Result<std::vector<RoleInfo>> GetAWSRoles(int32_t offset, int32_t limit) = 0;
  virtual Result<std::optional<RoleInfo>> SelectAWSRole(const std::string& name) = 0;
};

using LoginNotifyHandler = std::function<void()>;
using LogoutNotifyHandler = std::function<void()>;
using LoginErrorHandler = std::function<void(const Error&)>;

// What one client connection may do: the keys it may sign with, by public
// key fingerprint, and the SSH sessions it was bound to.
class Context {
 public:
  // Files the key under the fingerprint of its public key (replacing).
  void AddPrivateKey(std::shared_ptr<const secsh::PrivateKey> key);
  std::shared_ptr<const secsh::PrivateKey> Find(const std::string& fingerprint) const;
  size_t size() const { return keys_.size(); }

  // What a sign request's key blob decodes to, remembered per connection:
  // a client signs with the same blob again and again, and decoding it (an
  // RSA key object, a SHA-256 and its Base64) would be redone each time.
  struct BlobKey {
    std::string fingerprint;
    std::string type;
  };
  const BlobKey* LookupBlob(secsh::ByteView blob) const;
  void RememberBlob(secsh::ByteView blob, BlobKey key);
  // Records a checked session binding, with OpenSSH's rules: the same
  // session again is accepted only with the same host key; at most
  // kMaxSessionBindings; nothing after a binding made for authentication.
  Status Bind(std::vector<uint8_t> host_key, std::vector<uint8_t> session_id, bool forwarded);
  // True once ssh bound the connection as a forwarded agent: the
  // connection comes from another host.
  bool Forwarded() const { return forwarded_; }
  static constexpr size_t kMaxSessionBindings = 16;

 private:
  struct Binding {
    std::vector<uint8_t> host_key;
    std::vector<uint8_t> session_id;
    bool forwarded = false;
  };
  std::map<std::string, std::shared_ptr<const secsh::PrivateKey>> keys_;
  // A few blobs at most: a connection signs with the keys it was offered.
  static constexpr size_t kMaxBlobs = 8;
  std::vector<std::pair<std::vector<uint8_t>, BlobKey>> blobs_;
  std::vector<Binding> bindings_;
  bool forwarded_ = false;
};

// "Not allowed on a forwarded connection": the refusal of a request that
// would change or reveal the user's session, on a connection ssh bound as
// a forwarded agent.
const Error& ErrForwardedConnection();
// Whether a request of `type` is refused on a forwarded connection: every
// extension request of the agents (login, challenge, logout, listings,
// selections, status, gateway identities, reload). Identities and signing
// stay open, as with any agent.
bool RefusedWhenForwarded(uint8_t type);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  struct Options {
    std::shared_ptr<CaService> ApiClient;
    std::shared_ptr<const secsh::PrivateKey> Key;
    // What identities requests ask the CA for: certificates and principal keys.
    uint32_t IdTypes = authorizer::kIdentityOpenSshCert | authorizer::kIdentitySshPublicKey;
    std::string SignerId;
    std::string SecretBase64;  // secret: never logged
    std::shared_ptr<DirectoryService> RestClient;
    // The session's token provider (the OAuth client): login, challenges,
    // logout and the login checks of session authorizers go to it.
    std::shared_ptr<authorizer::TokenProvider> TokenProvider;
    // The session's authorizer from the start, for an agent whose login runs
    // outside the protocol (the Windows agent's dialogs); none by default.
    std::shared_ptr<const authorizer::Authorizer> Authorizer;
    LoginNotifyHandler LoginNotify;
    LogoutNotifyHandler LogoutNotify;
    LoginErrorHandler LoginError;
    std::string ConfigFileName;
    std::string Version;
  };
  static std::shared_ptr<Agent> New(Options options);

  // One request (a reader at the type byte) to one reply frame. `auth` is the
  // authorizer the caller wants used; null means the agent's own. An error
  // means the request did not decode: the caller answers with its text and
  // ends the connection.
  Result<std::vector<uint8_t>> ProcessMessage(secsh::Reader& request, Context& context,
                                              std::shared_ptr<const authorizer::Authorizer> auth);

  // Selections (read under the agent's lock). Each successful selection is a
  // new record, so the AWS role can be compared by identity.
  std::shared_ptr<const RoleInfo> GetSelectedRole() const;
  std::shared_ptr<const TargetInfo> GetSelectedTarget() const;
  std::shared_ptr<const RoleInfo> GetSelectedAWSRole() const;
  Status SelectRole(const std::string& name);
  Status SelectTarget(const std::string& name);
  Status SelectAWSRole(const std::string& name);
  // Puts `replacement` back as the selected AWS role when `expected` is still
  // the selected one (a selection its caller could not complete).
  void ReplaceSelectedAWSRole(const std::shared_ptr<const RoleInfo>& expected,
                              std::shared_ptr<const RoleInfo> replacement);

  Result<std::vector<RoleInfo>> GetRoles(int32_t offset, int32_t limit);
  Result<std::vector<HostInfo>> GetTargets(int32_t offset, int32_t limit);
  Result<std::vector<RoleInfo>> GetAWSRoles(int32_t offset, int32_t limit);

  AgentStatus GetAgentStatus();
  // The authorizer of the logged-in session, or null.
  std::shared_ptr<const authorizer::Authorizer> GetAuthorizer() const;
  const std::shared_ptr<DirectoryService>& RestClient() const { return options_.RestClient; }
  const std::shared_ptr<const secsh::PrivateKey>& Key() const { return options_.Key; }
  // "api_client: '...' id_types: 0x5 version: 31.0"
  std::string String() const;

  // The login check of listings, selections, identities and principal-key
  // signatures: the token provider's Status for a session authorizer
  // (AgentAuthorizer), else none.
  Status CheckAuthorizerLoginStatus(const authorizer::Authorizer* auth) const;

  // Called by SshProxyKey.
  const Options& options() const { return options_; }

 private:
  explicit Agent(Options options) : options_(std::move(options)), authorizer_(options_.Authorizer) {}

  using AuthorizerRef = std::shared_ptr<const authorizer::Authorizer>;
  // One handler per request, called with the decoded request.
  std::vector<uint8_t> identitiesReply(Context& context, AuthorizerRef auth);
  Result<std::vector<uint8_t>> identitiesForAccount(const IdentitiesForAccountRequest& request, Context& context);
  Result<std::vector<uint8_t>> signRequest(const SignRequest& request, Context& context);
  Result<std::vector<uint8_t>> extension(secsh::Reader& request, Context& context);
  std::vector<uint8_t> login(const LoginRequest& request, const AuthorizerRef& auth);
  std::vector<uint8_t> loginChallengeResponse(const LoginChallengeResponse& request, const AuthorizerRef& auth);
  std::vector<uint8_t> finishLogin(Status result, authorizer::TokenProvider& provider,
                                   const AuthorizerRef& auth);
  std::vector<uint8_t> logout(const AuthorizerRef& auth);
  authorizer::TokenProvider* sessionProvider(const authorizer::Authorizer* auth) const;
  std::vector<uint8_t> rolesReply(const RolesRequest& request);
  std::vector<uint8_t> targetsReply(const TargetsRequest& request);
  std::vector<uint8_t> awsRolesReply(const AwsRolesRequest& request);
  std::vector<uint8_t> selectRoleReply(const SelectRoleRequest& request);
  std::vector<uint8_t> selectTargetReply(const SelectTargetRequest& request);
  std::vector<uint8_t> selectAwsRoleReply(const SelectAwsRoleRequest& request);
  std::vector<uint8_t> statusReply();
  Status checkLogin();
  void clearLoginSession();

  Options options_;
  mutable std::mutex mu_;  // AgentMutex: the three selections
  std::shared_ptr<const TargetInfo> selected_target_;
  std::shared_ptr<const RoleInfo> selected_role_;
  std::shared_ptr<const RoleInfo> selected_aws_role_;
  mutable std::mutex auth_mu_;  // the session's authorizer
  std::shared_ptr<const authorizer::Authorizer> authorizer_;
};

}  // namespace kovra::agent

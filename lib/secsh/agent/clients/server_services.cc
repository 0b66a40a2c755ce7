/*
 * Wraps the authorizer client and the REST client in adapters for the agent core's CaService and
 * DirectoryService interfaces. MakeServerServices builds both clients over one HTTPS client and
 * hands them out as shared pointers. Calls pass straight through the adapters, which turn the
 * clients' records into the core's own types and return client errors unchanged. Lookups by name
 * go through match, which separates "no such entry" from a real failure. The adapters keep no
 * state beyond their client pointer.
 */
#include "secsh/agent/clients/server_services.h"

#include "authorizer/client.h"
#include "secsh/agent/clients/rest_client.h"
#include "secsh/certificate.h"
#include "secsh/public_key.h"
#include "utils/logging/std_log.h"


namespace kovra::agent::clients {
namespace {

class CaAdapter final : public CaService {
 public:
  explicit CaAdapter(std::shared_ptr<authorizer::Client> client) : client_(std::move(client)) {}

  std::string Describe() const override { return client_->CaApi(); }

  // Collects the certificates and principal keys of one answer. The result is all or nothing: when
  // the third certificate cannot be serialized, the two already converted are dropped and the
  // error is returned.
  Result<CaIdentities> GetIdentities(uint32_t id_types, const authorizer::Authorizer* auth,
                                     const secsh::PublicKey& key, const std::string& host_id,
                                     const std::string& host_name, const std::string& user_name,
                                     const std::string& service, const std::string& role_id) override {
    auto answer = client_->GetIdentities(id_types, auth, key, host_id, host_name, user_name, service, role_id);
    if (!answer) return std::unexpected(answer.error());
    CaIdentities out;
    for (const auto& cert : answer->Certificates) {
      auto blob = cert->Serialize();
      if (!blob) return std::unexpected(blob.error());
      // The readable form is built just when logging is on, so code that uses it must expect an
      // empty string. The blob is a local result and can be moved out.
      out.certificates.push_back({std::move(*blob), stdlog::Enabled() ? cert->String() : std::string()});
    }
    for (const auto& pk : answer->PrincipalKeys) out.principal_keys.push_back({pk.ID, pk.GroupID, pk.PublicKey});
    return out;
  }

  Result<std::vector<uint8_t>> SignWithPrincipalKey(const std::string& id, const std::string& group_id,
                                                    const secsh::PublicKey& key, const std::string& signature_type,
                                                    std::span<const uint8_t> data,
                                                    const authorizer::Authorizer* auth) override {
    return client_->SignWithPrincipalKey(id, group_id, key, signature_type, data, auth);
  }

 private:
  std::shared_ptr<authorizer::Client> client_;
};

RoleInfo toRoleInfo(const Role& r) { return RoleInfo{r.ID, r.Name, r.Description}; }

TargetInfo toTargetInfo(const TargetService& t) { return TargetInfo{t.HostID, t.HostName, t.UserName, t.Roles}; }

// A match, no match (nullopt) for the client's "unknown" error, or the error.
template <typename T, typename From, typename Convert>
Result<std::optional<T>> match(Result<From> found, const Error& unknown, Convert convert) {
  if (found) return std::optional<T>(convert(*found));
  // Only the error passed as `unknown` means absence. Callers therefore see three outcomes: a
  // value, a successful empty optional, or a failure such as a lost connection.
  if (found.error().Is(unknown)) return std::optional<T>();
  return std::unexpected(found.error());
}

class DirectoryAdapter final : public DirectoryService {
 public:
  explicit DirectoryAdapter(std::shared_ptr<AgentRestClient> rest) : rest_(std::move(rest)) {}

  std::string GetBaseURL() const override { return rest_->GetBaseURL(); }
  Result<std::string> GetServerVersion() override { return rest_->GetServerVersion(); }
  Result<std::string> GetLoginStatus() override { return rest_->GetLoginStatus(); }
  bool IsUnknownAuthorityError(const Error& err) const override {
    return AgentRestClient::IsUnknownAuthorityError(err);
  }
  // Fetches a single page: offset and limit go to the client as given, and nothing here loops for
  // further roles.
  Result<std::vector<RoleInfo>> GetRoles(int32_t offset, int32_t limit) override {
    auto roles = rest_->GetRoles(offset, limit);
    if (!roles) return std::unexpected(roles.error());
    std::vector<RoleInfo> out;
    for (const auto& r : *roles) out.push_back(toRoleInfo(r));
    return out;
  }
  Result<std::optional<RoleInfo>> SelectRole(const std::string& name) override {
    return match<RoleInfo>(rest_->SelectRole(name), ErrUnknownRole(), toRoleInfo);
  }
  Result<std::vector<HostInfo>> GetTargets(int32_t offset, int32_t limit, const std::string& service) override {
    auto hosts = rest_->GetTargets(offset, limit, service, "");
    if (!hosts) return std::unexpected(hosts.error());
    std::vector<HostInfo> out;
    for (const auto& h : *hosts) {
      // A host without target services stays in the list with empty targets, so the result has as
      // many entries as the client's answer.
      HostInfo host{h.Name, {}};
      for (const auto& t : h.TargetServices) host.targets.push_back(toTargetInfo(t));
      out.push_back(std::move(host));
    }
    return out;
  }
  Result<std::optional<TargetInfo>> SelectSSHTarget(const std::string& name) override {
    return match<TargetInfo>(rest_->SelectSSHTarget(name), ErrUnknownSSHTarget(), toTargetInfo);
  }
  Result<std::vector<RoleInfo>> GetAWSRoles(int32_t offset, int32_t limit) override {
    auto roles = rest_->GetAWSRoles(offset, limit);
    if (!roles) return std::unexpected(roles.error());
    std::vector<RoleInfo> out;
    for (const auto& r : *roles) out.push_back(toRoleInfo(r));
    return out;
  }
  Result<std::optional<RoleInfo>> SelectAWSRole(const std::string& name) override {
    // AWS roles share ErrUnknownRole with ordinary roles as the sign of no match.
    return match<RoleInfo>(rest_->GetMatchingAWSRole(name), ErrUnknownRole(), toRoleInfo);
  }

 private:
  std::shared_ptr<AgentRestClient> rest_;
};

}  // namespace

Result<ServerServices> MakeServerServices(std::shared_ptr<http::AgentHttpsClient> https,
                                          std::shared_ptr<AgentOAUTHClient> oauth) {
  ServerServices services;
  auto ca = authorizer::Client::New(https->GetBaseURL() + "/api/authorizer/v1", https->HttpsClient());
  if (!ca) return std::unexpected(ca.error());
  services.ca = std::make_shared<CaAdapter>(std::move(*ca));
  // Must come before the directory adapter, which takes this pointer. Both fields then refer to
  // the same REST client object.
  services.rest = std::make_shared<AgentRestClient>(https, std::move(oauth));
  services.directory = std::make_shared<DirectoryAdapter>(services.rest);
  return services;
}

}  // namespace kovra::agent::clients

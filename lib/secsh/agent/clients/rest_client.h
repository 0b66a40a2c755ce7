// AgentRestClient: what the logged-in user may do, read from the server's
// role store and host store, and the agent's view of it (roles, SSH targets,
// AWS roles), plus the user's authorized keys for the command tool.
//
// Every call but GetServerVersion carries "Authorization: Bearer <token>" with
// the token provider's current access token, and goes through the
// redirect-following client of the shared http::AgentHttpsClient. Calls hold no
// lock and keep no state between them; any thread may call.
//
// Ownership: shares the http::AgentHttpsClient and the OAuth client (token
// provider) with the other clients of one program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "authorizer/token_provider.h"
#include "errors/error.h"
#include "secsh/agent/http/https_client.h"
#include "utils/model/aws.h"
#include "utils/model/host.h"
#include "utils/model/user.h"

namespace kovra::agent::clients {

// "Unknown SSH target": SelectSSHTarget found no such user@host.
const Error& ErrUnknownSSHTarget();
// "Unknown role": no role (or AWS role) matches the name.
const Error& ErrUnknownRole();
// "Multiple roles match, please be more specific".
const Error& ErrMultipleRolesMatch();

// `text` escaped as one URL path segment ("/" becomes "%2F").
std::string PathEscape(std::string_view text);

// A role as the agent shows it; AWS roles also carry description and ARN.
struct Role {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string AWSArn;
  // The text form of a role is its name.
  const std::string& String() const { return Name; }
};

// One way onto a host: an account reachable through one of its services.
struct TargetService {
  std::string HostID;
  std::string HostName;  // address, with ":port" when not the usual port
  std::string UserName;  // the account on the host
  std::vector<std::string> Roles;  // names of the roles that grant it
  std::vector<model::HostPrincipalApplicationsObject> Applications;
  // "user@host", the name a target is selected by.
  std::string Name() const { return UserName + "@" + HostName; }
};

struct TargetHost {
  std::string HostID;
  std::string Name;  // the host's common name
  std::vector<TargetService> TargetServices;
};

class AgentRestClient {
 public:
  AgentRestClient(std::shared_ptr<http::AgentHttpsClient> https_client,
                  std::shared_ptr<authorizer::TokenProvider> oauth_client);

  const std::string& GetBaseURL() const { return https_client_->GetBaseURL(); }
  const std::shared_ptr<http::AgentHttpsClient>& HttpsClient() const { return https_client_; }
  const std::shared_ptr<authorizer::TokenProvider>& OAuthClient() const { return oauth_client_; }

  // The first word of the server's "version" (no token is sent).
  Result<std::string> GetServerVersion();
  // The user's principal; else "logged out" or "logged out (<reason>)".
  Result<std::string> GetLoginStatus();
  // True when the error is a server certificate that chains to no trusted root.
  static bool IsUnknownAuthorityError(const Error& err);

  // The user's roles that permit the agent, paged (negative offset: 0;
  // negative limit: all).
  Result<std::vector<Role>> GetRoles(int32_t offset, int32_t limit);
  // A role of the user by exact name, else by unique prefix.
  Result<Role> SelectRole(std::string_view name);
  Result<std::vector<Role>> GetAWSRoles(int32_t offset, int32_t limit);
  // Resolves an AWS role by display name (exact, else unique prefix) and
  // checks that a temporary token can be had for it.
  Result<Role> GetMatchingAWSRole(std::string_view name);
  Result<model::AWSTokenResponse> GetAWSTemporaryToken(std::string_view role_id);
  // One page of the hosts the user can reach through `service`.
  Result<std::vector<TargetHost>> GetTargets(int32_t offset, int32_t limit, std::string_view service,
                                             std::string_view keywords);
  // The SSH target named "user@host".
  Result<TargetService> SelectSSHTarget(std::string_view target);

  Result<std::vector<model::AuthorizedKey>> GetUserAuthorizedKeys();
  kovra::Status RegisterUserAuthorizedKey(const model::AuthorizedKey& key);
  kovra::Status DeleteUserAuthorizedKey(std::string_view key_id);

 private:
  Result<model::User> getCurrentUser();
  Result<model::LinkedAWSRolesResponse> fetchAWSRoles();
  Result<model::HostsGetResponseObject> getHosts(int32_t offset, int32_t limit, std::string_view service,
                                                 std::string_view keywords);

  std::shared_ptr<http::AgentHttpsClient> https_client_;
  std::shared_ptr<authorizer::TokenProvider> oauth_client_;
};

}  // namespace kovra::agent::clients

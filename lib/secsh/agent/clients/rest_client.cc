/*
 * Talks to the server's REST API for the agent: version and login state, the user's roles, AWS
 * roles, reachable hosts and authorized keys. Each call goes through sendRequest, which adds the
 * bearer token and logs transport errors; an HTTP error status still counts as a response there,
 * so the callers check it. JSON answers are then turned into model objects, mostly by
 * decodeAnswer, and the role and target methods filter, join or cut these lists locally. None of
 * the methods stores an answer, so each call asks the server again. Failures come back as Result
 * errors, and the LogLines constant of the operation supplies the matching log text.
 */
#include "secsh/agent/clients/rest_client.h"

#include <fmt/format.h>

#include "authorizer/errors.h"
#include "utils/hostport/hostport.h"
#include "utils/logging/std_log.h"
#include "utils/model/json_codec.h"
#include "utils/model/service_status.h"
#include "utils/response/error_response.h"

namespace kovra::agent::clients {

namespace json = model::json;

// One shared instance, built at first use, so it does not depend on the order in which static
// objects of different source files are initialised. The two functions below follow the same
// pattern.
const Error& ErrUnknownSSHTarget() {
  static const Error err = Error::New("Unknown SSH target");
  return err;
}

const Error& ErrUnknownRole() {
  static const Error err = Error::New("Unknown role");
  return err;
}

const Error& ErrMultipleRolesMatch() {
  static const Error err = Error::New("Multiple roles match, please be more specific");
  return err;
}

namespace {

// Log lines of one operation, each with one "{}" for the error.
struct LogLines {
  // The constants below fill these members by position, and all have the same type: a changed
  // order here would still compile but log the wrong text.
  std::string_view build;
  // Logged by sendRequest when the token provider fails. It is empty for the status request, which
  // carries no token.
  std::string_view auth;
  // Logged by sendRequest when no HTTP response came back at all; an error status falls under
  // `status` instead.
  std::string_view send;
  std::string_view read;
  std::string_view decode;
  std::string_view contentType;
  // For an answer with the wrong HTTP status; the error filled in is the one that is also returned
  // to the caller.
  std::string_view status;
};

constexpr LogLines kStatusLog{"Error encoding status request: {}\n", "", "Status error: {}\n",
                              "Error reading status response body: {}\n", "Error decoding status response: {}",
                              "Status error: {}", ""};
// Also used by fetchAWSRoles, so a failed AWS role list is logged as a failure to fetch the
// current user.
constexpr LogLines kCurrentUserLog{"Error encoding current user request: {}\n",
                                   "Error adding authorization to current user request: {}\n",
                                   "Error fetching current user: {}\n",
                                   "Error reading current user response body: {}\n",
                                   "Error decoding current user response: {}",
                                   "Error fetching current user: {}",
                                   "Error fetching current user: {}\n"};
constexpr LogLines kAwsTokenLog{"Error encoding temporary token request: {}\n",
                                "Error adding authorization to temporary token request: {}\n",
                                "Error fetching temporary token: {}\n",
                                "Error reading temporary token response body: {}\n",
                                "Error decoding temporary token response: {}",
                                "Error fetching temporary token: {}",
                                "Error fetching temporary token: {}\n"};
constexpr LogLines kHostsLog{"Error encoding host search request: {}\n",
                             "Error adding authorization to host search request: {}\n",
                             "Error searching hosts: {}\n",
                             "Error reading hosts search response body: {}\n",
                             "Error decoding hosts search response: {}",
                             "Error fetching hosts: {}\n",
                             "Error searching hosts: {}\n"};
constexpr LogLines kGetKeysLog{"Error encoding get authorized keys request: {}\n",
                               "Error adding authorization to get authorized keys request: {}\n",
                               "Error getting authorized keys: {}\n",
                               "Error reading get authorized keys response body: {}\n",
                               "Error decoding get authorized keys response: {}\n",
                               "Error getting authorized key: {}\n",
                               "Error getting authorized key: {}\n"};
// The decode and content-type lines are empty because a successful registration is judged by its
// status alone and its body is not decoded. The same holds for deletion below.
constexpr LogLines kRegisterKeyLog{"Error encoding authorized key register request: {}\n",
                                   "Error adding authorization to register authorized key request: {}\n",
                                   "Error registering authorized key: {}\n", "", "", "",
                                   "Error registering authorized key: {}\n"};
constexpr LogLines kDeleteKeyLog{"Error encoding authorized key delete request: {}\n",
                                 "Error adding authorization to delete authorized key request: {}\n",
                                 "Error deleting authorized key: {}\n", "", "", "",
                                 "Error deleting authorized key: {}\n"};

// An empty line means there is nothing to log for that step. The format string is only known at
// run time, so the compiler cannot check it: a line with a second "{}" would make fmt throw here
// instead of failing the build.
void logLine(std::string_view line, const Error& err) {
  if (line.empty() || !stdlog::Enabled()) return;
  stdlog::Print(fmt::format(fmt::runtime(line), err.Message()));
}

// Compares the beginning only, so "application/json; charset=utf-8" passes. The comparison is
// case-sensitive, and a missing header has to count as not JSON.
bool isJson(const http::HttpResponse& response) {
  return response.headers.Get("Content-Type").starts_with("application/json");
}

}  // namespace

// Makes `text` fit for one segment of a URL path: "/" is escaped too, so an id cannot add path
// levels. For example "a b/c" becomes "a%20b%2Fc". A "%" is escaped as well, so text that is
// already escaped must not be passed in: "%20" would become "%2520".
std::string PathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte of 0x80 or above would be negative and
  // c >> 4 would index before kHex. Multi-byte UTF-8 characters are escaped byte by byte, so 0xC3
  // 0xA9 gives "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' ||
                c == '$';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// A status error: "http status %d".
Error httpStatusError(int status) { return Error::New(fmt::format("http status {}", status)); }

// Decodes a JSON answer after the status and content-type checks.
template <class T>
Result<T> decodeAnswer(const http::HttpResponse& response, int expected, const LogLines& log) {
  // The status is checked before the content type, so an HTML error page with status 502 is
  // reported as "http status 502" and not as an unexpected content type.
  if (response.status != expected) {
    Error err = httpStatusError(response.status);
    logLine(log.status, err);
    return std::unexpected(err);
  }
  if (!isJson(response)) {
    Error err = Error::New(
        fmt::format("Unexpected response content-type {}", response.headers.Get("Content-Type")));
    logLine(log.contentType, err);
    return std::unexpected(err);
  }
  auto decoded = json::FromJson<T>(response.body);
  if (!decoded) {
    logLine(log.decode, decoded.error());
    return std::unexpected(decoded.error());
  }
  return decoded;
}

// The error text of an authorized-key answer, or "" when the body does not
// read as an ErrorResponseMessage.
std::string authorizedKeyErrorText(const http::HttpResponse& response) {
  // The content type is not checked here: a body that does not decode gives an empty text, and the
  // caller then reports the status alone.
  auto decoded = json::FromJson<response::ErrorResponseMessage>(response.body);
  if (!decoded) return {};
  std::string text;
  // Details take precedence, and the top-level code and message are used only when there are none.
  // Two details might give "Key: Invalid 'too short',Name: Required"; the quoted part is left out
  // when its message is empty.
  if (!decoded->Details.empty()) {
    for (const auto& detail : decoded->Details) {
      if (!text.empty()) text += ",";
      text += fmt::format("{}: {}", detail.Property, detail.ErrorCode);
      if (!detail.ErrorMessage.empty()) text += fmt::format(" '{}'", detail.ErrorMessage);
    }
  } else {
    text = decoded->ErrorCode;
    if (!decoded->ErrorMessage.empty()) text += fmt::format(" '{}'", decoded->ErrorMessage);
  }
  return text;
}

// Gives "http status 400: Key: Invalid 'too short'" when the body explains the failure, and plain
// "http status 400" otherwise.
Error authorizedKeyStatusError(const http::HttpResponse& response) {
  std::string message = fmt::format("http status {}", response.status);
  std::string text = authorizedKeyErrorText(response);
  if (!text.empty()) message += ": " + text;
  return Error::New(std::move(message));
}

// Keeps the page [offset, offset+limit) of a list.
template <class T>
std::vector<T> page(std::vector<T> items, int32_t offset, int32_t limit) {
  // A negative offset counts as 0. With five items, offset 3 and limit 10 give the last two, and
  // offset 1 with limit 2 gives the second and third.
  size_t start = offset < 0 ? 0 : static_cast<size_t>(offset);
  // Must come before the erase, whose end iterator would otherwise lie beyond the vector. An
  // offset equal to the size passes and leaves an empty list.
  if (start > items.size()) return {};
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(start));
  // A negative limit means no limit, while 0 gives an empty list. The size comparison matters
  // because resize would otherwise lengthen a short list with default-constructed entries.
  if (limit >= 0 && static_cast<size_t>(limit) < items.size()) items.resize(static_cast<size_t>(limit));
  return items;
}

bool hasPrefix(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace

// Both clients are shared with their other users. `https_client` must not be null, since every
// request dereferences it.
AgentRestClient::AgentRestClient(std::shared_ptr<http::AgentHttpsClient> https_client,
                                 std::shared_ptr<authorizer::TokenProvider> oauth_client)
    : https_client_(std::move(https_client)), oauth_client_(std::move(oauth_client)) {}

// The http:: qualifier is needed: inside the class the bare name finds this member first, and the
// call would recurse forever.
bool AgentRestClient::IsUnknownAuthorityError(const Error& err) { return http::IsUnknownAuthorityError(err); }

namespace {

// The common request pattern: bearer token (unless `withToken` is false),
// User-Agent, the redirect-following client, the whole body read.
Result<http::HttpResponse> sendRequest(const http::AgentHttpsClient& https, authorizer::TokenProvider* tokens,
                                 std::string method, std::string url, std::string body, const LogLines& log) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  // A null provider sends the request without an Authorization header, as GetServerVersion does,
  // so the version can be asked for without a login. With a provider, a failure to get the token
  // ends the call before anything is sent.
  if (tokens) {
    auto token = tokens->GetBearerToken();
    if (!token) {
      logLine(log.auth, token.error());
      return std::unexpected(token.error());
    }
    request.headers.Set("Authorization", "Bearer " + *token);
  }
  if (!https.GetUserAgent().empty()) request.headers.Set("User-Agent", https.GetUserAgent());
  auto response = https.HttpsClient().Do(request);
  if (!response) {
    logLine(log.send, response.error());
    return std::unexpected(response.error());
  }
  return response;
}

}  // namespace

// ---- server status and the user ------------------------------------------

Result<std::string> AgentRestClient::GetServerVersion() {
  auto response = sendRequest(*https_client_, nullptr, "GET", GetBaseURL() + "/auth/api/v1/status", "", kStatusLog);
  if (!response) return std::unexpected(response.error());
  if (!isJson(*response)) {
    Error err = Error::New(
        fmt::format("Unexpected response content-type {}", response->headers.Get("Content-Type")));
    logLine(kStatusLog.contentType, err);
    return std::unexpected(err);
  }
  auto status = json::FromJson<model::ServiceStatus>(response->body);
  if (!status) {
    logLine(kStatusLog.decode, status.error());
    return std::unexpected(status.error());
  }
  const std::string& version = status->Version;
  // Keeps what stands before the first space, so "2.4 build 7" gives "2.4". Without a space, find
  // returns npos and substr keeps the whole string.
  return version.substr(0, version.find(' '));
}

Result<model::User> AgentRestClient::getCurrentUser() {
  auto response = sendRequest(*https_client_, oauth_client_.get(), "GET",
                              GetBaseURL() + "/role-store/api/v1/users/current", "", kCurrentUserLog);
  if (!response) return std::unexpected(response.error());
  return decodeAnswer<model::User>(*response, 200, kCurrentUserLog);
}

// Success yields the user's principal. Every failure to fetch the user reads as "logged out",
// network errors included; the cause is added only when the token provider asks for a challenge
// response or the access token has expired.
Result<std::string> AgentRestClient::GetLoginStatus() {
  auto user = getCurrentUser();
  if (user) return user->Principal;
  const Error& err = user.error();
  if (err.Is(authorizer::ErrChallengeResponseRequired()) || err.Is(authorizer::ErrAccessTokenExpired())) {
    return Fail(fmt::format("logged out ({})", err.Message()));
  }
  return Fail("logged out");
}

// ---- roles ---------------------------------------------------------------

Result<std::vector<Role>> AgentRestClient::GetRoles(int32_t offset, int32_t limit) {
  auto user = getCurrentUser();
  // The cause is replaced by a fixed text; the underlying error was already logged by
  // getCurrentUser's helpers.
  if (!user) return Fail("Failed to get roles from server");
  std::vector<Role> roles;
  for (const auto& role : user->Roles) {
    if (role.PermitAgent) roles.push_back(Role{role.ID, role.Name, "", ""});
  }
  // Paging happens here and after the filter, so `offset` and `limit` count only roles that permit
  // the agent. The whole user is fetched for each page.
  return page(std::move(roles), offset, limit);
}

// An exact name wins over any prefix, so with roles "admin" and "admin-db" the name "admin"
// selects the first, though it is a prefix of both. "adm" matches two and fails as ambiguous, and
// "admin-" selects "admin-db".
Result<Role> AgentRestClient::SelectRole(std::string_view name) {
  auto user = getCurrentUser();
  if (!user) return std::unexpected(user.error());
  for (const auto& role : user->Roles) {
    if (role.Name == name) return Role{role.ID, role.Name, "", ""};
  }
  // Points into user->Roles, so `user` must stay alive and unchanged until the Role is built at
  // the end.
  const model::RoleObject* match = nullptr;
  int matches = 0;
  for (const auto& role : user->Roles) {
    if (hasPrefix(role.Name, name)) {
      if (matches++ == 0) match = &role;
    }
  }
  if (matches > 1) return Fail(ErrMultipleRolesMatch());
  if (matches == 0) return Fail(ErrUnknownRole());
  return Role{match->ID, match->Name, "", ""};
}

// ---- AWS roles -------------------------------------------------------------

Result<model::LinkedAWSRolesResponse> AgentRestClient::fetchAWSRoles() {
  auto response = sendRequest(*https_client_, oauth_client_.get(), "GET",
                              GetBaseURL() + "/role-store/api/v1/users/current/awsroles", "", kCurrentUserLog);
  if (!response) return std::unexpected(response.error());
  return decodeAnswer<model::LinkedAWSRolesResponse>(*response, 200, kCurrentUserLog);
}

// Like GetRoles, fetches the full list and cuts the page locally, but passes the request's own
// error on unchanged.
Result<std::vector<Role>> AgentRestClient::GetAWSRoles(int32_t offset, int32_t limit) {
  auto linked = fetchAWSRoles();
  if (!linked) return std::unexpected(linked.error());
  std::vector<Role> roles;
  for (const auto& role : linked->Items) roles.push_back(Role{role.ID, role.Name, role.Description, role.ARN});
  return page(std::move(roles), offset, limit);
}

Result<model::AWSTokenResponse> AgentRestClient::GetAWSTemporaryToken(std::string_view role_id) {
  std::string url = GetBaseURL() + "/role-store/api/v1/roles/" + PathEscape(role_id) + "/awstoken";
  stdlog::Printf("Endpoint {}", url);
  auto response = sendRequest(*https_client_, oauth_client_.get(), "GET", url, "", kAwsTokenLog);
  if (!response) return std::unexpected(response.error());
  // Handled ahead of decodeAnswer to return the server's own ErrorMessage. The status number
  // appears only if the body does not decode as an error response. Past this block the status is
  // 200, so decodeAnswer can only still fail on the content type or the body.
  if (response->status != 200) {
    auto decoded = json::FromJson<response::ErrorResponseMessage>(response->body);
    Error err = decoded ? Error::New(decoded->ErrorMessage)
                        : Error::New(fmt::format("Error: http status {}", response->status));
    logLine(kAwsTokenLog.status, err);
    return std::unexpected(err);
  }
  return decodeAnswer<model::AWSTokenResponse>(*response, 200, kAwsTokenLog);
}

// Looks for an exact name first, and for a prefix only if there is none. A prefix has to match
// exactly one role, as in SelectRole.
Result<Role> AgentRestClient::GetMatchingAWSRole(std::string_view name) {
  auto linked = fetchAWSRoles();
  if (!linked) return std::unexpected(linked.error());
  const model::LinkedAWSRole* taken = nullptr;
  for (const auto& role : linked->Items) {
    if (role.Name == name) taken = &role;  // the last one wins
  }
  if (!taken) {
    int matches = 0;
    for (const auto& role : linked->Items) {
      if (hasPrefix(role.Name, name)) {
        if (matches++ == 0) taken = &role;
      }
    }
    if (matches > 1) return Fail(ErrMultipleRolesMatch());
  }
  if (!taken) return Fail("Cannot select AWS role which is not mapped to the user");
  // The token is requested only to see whether the server issues one for this role; its contents
  // are dropped. A refusal makes the selection fail, although the name matched.
  if (auto token = GetAWSTemporaryToken(taken->ID); !token) return std::unexpected(token.error());
  // The ARN is left empty here, unlike in the roles from GetAWSRoles.
  return Role{taken->ID, taken->Name, taken->Description, ""};
}

// ---- hosts and targets -----------------------------------------------------

Result<model::HostsGetResponseObject> AgentRestClient::getHosts(int32_t offset, int32_t limit,
                                                                 std::string_view service,
                                                                 std::string_view keywords) {
  // Unlike the role lists, hosts are paged by the server. Offset 1000 with limit 1000 gives
  // "filter=accessible&limit=1000&offset=1000"; a negative limit and an offset of 0 or less are
  // left out, while a limit of 0 is sent.
  std::string query = "filter=accessible";
  if (limit >= 0) query += fmt::format("&limit={}", limit);
  if (offset > 0) query += fmt::format("&offset={}", offset);
  model::HostSearchObject search;
  search.Keywords = keywords;
  search.Service = {std::string(service)};
  auto response = sendRequest(*https_client_, oauth_client_.get(), "POST",
                              GetBaseURL() + "/host-store/api/v1/hosts/search?" + query, json::ToJson(search),
                              kHostsLog);
  if (!response) return std::unexpected(response.error());
  return decodeAnswer<model::HostsGetResponseObject>(*response, 200, kHostsLog);
}

Result<std::vector<TargetHost>> AgentRestClient::GetTargets(int32_t offset, int32_t limit, std::string_view service,
                                                            std::string_view keywords) {
  // The user is needed for the join below: the hosts name the roles of each account, and only the
  // user's entry says which of them the user holds and which permit the agent.
  auto user = getCurrentUser();
  if (!user) return Fail("Failed to get user information from server");
  auto hosts = getHosts(offset, limit, service, keywords);
  if (!hosts) return Fail("Failed to get target hosts from server");

  const int64_t usual_port = service == "RDP" ? 3389 : 22;
  // One host account that the user can reach, with the names of the roles that allow it.
  // `applications` points into `hosts`, which outlives the holders; the list is copied when a
  // TargetService is built.
  struct Holder {
    std::string principal;
    std::vector<std::string> roles;
    const std::vector<model::HostPrincipalApplicationsObject>* applications;
  };

  std::vector<TargetHost> targets;
  for (const auto& host : hosts->Items) {
    std::vector<Holder> holders;
    for (const auto& account : host.Principals) {
      bool counts = false;
      if (account.ServiceOptions) {
        // For RDP it is enough that the account has service options at all. SSH also needs its own
        // options with at least one kind of use switched on. Under any other service name no
        // account counts, and the result is empty.
        if (service == "RDP") {
          counts = true;
        } else if (service == "SSH" && account.ServiceOptions->SSH) {
          const auto& ssh = *account.ServiceOptions->SSH;
          counts = ssh.Shell || ssh.FileTransfer || ssh.Exec || ssh.Tunnels || ssh.X11 || ssh.Other;
        }
      }
      // An account without a principal name is dropped too, as there would be no login name to
      // offer.
      if (!counts || account.Principal.empty()) continue;
      Holder holder{account.Principal, {}, &account.Applications};
      for (const auto& account_role : account.Roles) {
        for (const auto& user_role : user->Roles) {
          // Roles are matched by ID, not by name. An account that shares no agent-permitted role
          // with the user ends up with no roles and is skipped below.
          if (user_role.PermitAgent && user_role.ID == account_role.ID) holder.roles.push_back(account_role.Name);
        }
      }
      if (!holder.roles.empty()) holders.push_back(std::move(holder));
    }
    if (holders.empty()) continue;

    TargetHost target{host.ID, host.CommonName, {}};
    // Combines each matching service of the host with each holder: two SSH services and three
    // holders give six entries. A host with holders but no matching service stays in the list with
    // no entries.
    for (const auto& svc : host.Services) {
      if (svc.Service != service) continue;
      std::string host_name =
          svc.Port == usual_port ? svc.Address : hostport::Join(svc.Address, std::to_string(svc.Port));
      for (const auto& holder : holders) {
        target.TargetServices.push_back(
            TargetService{host.ID, host_name, holder.principal, holder.roles, *holder.applications});
      }
    }
    targets.push_back(std::move(target));
  }
  return targets;
}

// Returns the first service whose Name() equals `target` exactly, with no prefix matching as for
// roles. An error on any page ends the search. Each page costs two requests, since GetTargets
// fetches the user again.
Result<TargetService> AgentRestClient::SelectSSHTarget(std::string_view target) {
  constexpr int32_t kPage = 1000;
  // A server that ignores the offset would page forever; 100 pages are far
  // more hosts than any real directory lists for one user.
  constexpr int32_t kMaxPages = 100;
  // The offsets run from 0 to 99000 in steps of 1000, so GetTargets is called at most 100 times.
  // The bound of 100000 fits in int32_t.
  for (int32_t offset = 0; offset < kPage * kMaxPages; offset += kPage) {
    auto hosts = GetTargets(offset, kPage, "SSH", "");
    if (!hosts) return std::unexpected(hosts.error());
    for (const auto& host : *hosts) {
      for (const auto& service : host.TargetServices) {
        if (service.Name() == target) return service;
      }
    }
    if (hosts->size() < static_cast<size_t>(kPage)) break;
  }
  return Fail(ErrUnknownSSHTarget());
}

// ---- authorized keys -------------------------------------------------------

Result<std::vector<model::AuthorizedKey>> AgentRestClient::GetUserAuthorizedKeys() {
  auto response = sendRequest(*https_client_, oauth_client_.get(), "GET",
                              GetBaseURL() + "/role-store/api/v1/users/current/authorizedkeys", "", kGetKeysLog);
  if (!response) return std::unexpected(response.error());
  // Checked before decodeAnswer, which would report only the bare status; this way the property
  // errors from the body reach the caller and the log.
  if (response->status != 200) {
    Error err = authorizedKeyStatusError(*response);
    logLine(kGetKeysLog.status, err);
    return std::unexpected(err);
  }
  auto keys = decodeAnswer<model::AuthorizedKeys>(*response, 200, kGetKeysLog);
  if (!keys) return std::unexpected(keys.error());
  // The server's Count decides, not the length of Items: with a Count of 0 the result is empty
  // whatever Items holds.
  if (keys->Count > 0) return std::move(keys->Items);
  return std::vector<model::AuthorizedKey>{};
}

kovra::Status AgentRestClient::RegisterUserAuthorizedKey(const model::AuthorizedKey& key) {
  auto response = sendRequest(*https_client_, oauth_client_.get(), "POST",
                              GetBaseURL() + "/role-store/api/v1/users/current/authorizedkeys", json::ToJson(key),
                              kRegisterKeyLog);
  if (!response) return std::unexpected(response.error());
  // Only 201 (Created) counts as registered; any other status, 200 included, is returned as an
  // error.
  if (response->status != 201) {
    Error err = authorizedKeyStatusError(*response);
    logLine(kRegisterKeyLog.status, err);
    return std::unexpected(err);
  }
  return {};
}

// The id is escaped because it becomes the last path segment: a "/" in it, as base64 text may
// have, would otherwise address a different resource. Only status 200 counts as deleted.
kovra::Status AgentRestClient::DeleteUserAuthorizedKey(std::string_view key_id) {
  auto response = sendRequest(*https_client_, oauth_client_.get(), "DELETE",
                              GetBaseURL() + "/role-store/api/v1/users/current/authorizedkeys/" + PathEscape(key_id),
                              "", kDeleteKeyLog);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    Error err = authorizedKeyStatusError(*response);
    logLine(kDeleteKeyLog.status, err);
    return std::unexpected(err);
  }
  return {};
}

}  // namespace kovra::agent::clients

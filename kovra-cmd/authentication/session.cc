/*
 * Turns stored tokens or a browser login into a live server session and keeps it renewed.
 * NewSession builds one HTTPS client, gives the stored refresh token and cookies to the clients
 * and asks for a bearer token; when none comes back, it runs the loopback login with a second
 * OAuth client over the same HTTPS client. The refresher thread has to start last, because it
 * reads auth_client_ without a lock. LogoutSession builds its own clients from the token file and
 * needs no Session.
 */
#include "kovra-cmd/authentication/session.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "kovra-cmd/authentication/browser_login.h"
#include "kovra-cmd/authentication/token_file.h"
#include "kovra-cmd/platform.h"
#include "utils/logging/std_log.h"
#include "version/version.h"

namespace kovra::cmd {
namespace {

using agent::http::AgentHttpsClient;
using agent::clients::AgentOAUTHClient;

// Pause between rounds when the OAuth client cannot say when its token is due.
constexpr std::chrono::seconds kUnknownRefreshWait{60};
// Lower bound for a token that is already due; a wait of zero would make the refresher loop
// without a pause.
constexpr std::chrono::seconds kShortestRefreshWait{1};

// With the PKCE method S256 the authorization request carries a hash of a verifier that the token
// request later reveals, so Authorize and Token have to run on the same client. Callers that only
// renew or log out pass an empty redirect URI.
std::shared_ptr<AgentOAUTHClient> newAuthClient(std::shared_ptr<AgentHttpsClient> https, std::string redirect_uri) {
  return std::make_shared<AgentOAUTHClient>(std::move(https), std::string(kClientID), "", std::move(redirect_uri),
                                            "S256");
}

// The stored record, or an empty one when the file cannot be used; the user
// is told why, and the next login replaces the file.
TokenRecord readStoredTokens(const std::string& token_path) {
  stdlog::Printf("reading refresh token from {}\n", token_path);
  auto record = ReadTokenFile(token_path);
  if (record) return *std::move(record);
  std::fflush(stdout);
  fmt::print(stderr, "Warning: ignoring stored session: {}\n", record.error().Message());
  std::fflush(stderr);
  return {};
}

// Gives a stored session to the clients: the refresh token (so that the next
// bearer-token request renews it) and the cookies. Cookies that cannot be
// imported are left out with a warning; the refresh token alone still works.
void restoreSession(const TokenRecord& stored, AgentOAUTHClient& auth, AgentHttpsClient& https) {
  // An empty token is not handed over, so a first run leaves the client as it was built.
  if (!stored.refresh_token.empty()) auth.SetRefreshToken(stored.refresh_token);
  if (stored.cookie.empty()) return;
  if (auto st = https.ImportCookies(stored.cookie); !st) {
    std::fflush(stdout);
    fmt::print(stderr, "Warning: ignoring stored cookies: failed to import cookies: {}\n", st.error().Message());
    std::fflush(stderr);
  }
}

// The authorization URL as the browser needs it: a location without scheme
// or host takes both from the server's base URL.
std::string absoluteAuthorizationUrl(const std::string& location, const std::string& base_url) {
  auto ref = boost::urls::parse_uri_reference(location);
  auto base = boost::urls::parse_uri(base_url);
  if (!ref || !base) return location;
  if (ref->has_scheme() && ref->has_authority() && !ref->encoded_host().empty()) return location;
  boost::urls::url absolute(*ref);
  absolute.set_scheme_id(base->scheme_id());
  absolute.set_encoded_authority(base->encoded_authority());
  // A URL with an authority needs a path that is empty or starts with a slash, so "login" becomes
  // "/login"; an empty path becomes "/".
  if (absolute.encoded_path().empty() || absolute.encoded_path().front() != '/') {
    absolute.set_encoded_path("/" + std::string(absolute.encoded_path()));
  }
  return std::string(absolute.buffer());
}

// Collects every missing scope, separated by blanks, so that one message names them all.
// NewSession prints the failure as a warning and carries on.
Status checkRequiredScope(AgentOAUTHClient& auth) {
  auto granted = auth.GetGrantedScopes();
  if (!granted) return std::unexpected(granted.error());
  std::string missing;
  for (const std::string& scope : Session::RequiredScopes()) {
    if (std::find(granted->begin(), granted->end(), scope) == granted->end()) {
      missing += (missing.empty() ? "" : " ") + scope;
    }
  }
  if (!missing.empty()) {
    return Fail(fmt::format("Kovra server did not return required access token scope '{}'", missing));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<AgentHttpsClient>> NewHttpsClient(const std::string& url,
                                                         const agentutil::Configuration& config) {
  const agentutil::TrustedServerConfiguration* server = nullptr;
  for (const auto& entry : config.TrustedServers) {
    if (url.empty() || entry.URL == url) {
      server = &entry;
      break;
    }
  }
  if (server == nullptr) return Fail("No trusted Kovra servers configured");
  // Decoded before the client is made, so a bad certificate fails early; it stays unset when the
  // entry has none, and no root is added then.
  std::optional<crypto::Certificate> pinned;
  if (!server->TlsCert.empty()) {
    auto cert = agentutil::DecodePEMCertificate(server->TlsCert);
    if (!cert) {
      return Fail(fmt::format("Failed to decode trusted Kovra server '{}' certificate", server->URL), cert.error());
    }
    pinned = *std::move(cert);
  }
  auto client = agent::http::NewAgentHttpsClient(server->URL, fmt::format("Kovra-SSH-Cmd/{}", version::Version()));
  if (!client) return std::unexpected(client.error());
  if (pinned) {
    if (auto st = (*client)->AddRootCA(pinned->Der()); !st) {
      return Fail(fmt::format("Failed to set trusted Kovra server '{}' certificate", server->URL), st.error());
    }
  }
  return client;
}

// The members are initialized in declaration order, https_client_ first. The OAuth client must
// therefore be built from the member, as the parameter has been moved from by then.
Session::Session(std::shared_ptr<AgentHttpsClient> https_client, std::string token_file)
    : https_client_(std::move(https_client)), auth_client_(newAuthClient(https_client_, "")), token_file_(std::move(token_file)) {}

// The flag is set under the mutex so that the refresher cannot miss it between its check and its
// wait. A round already in progress is finished first, so the join can last as long as its server
// calls. When NewSession fails early no thread was started, and there is nothing to join.
Session::~Session() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

// The arguments are what the file holds now. An empty or unchanged refresh token writes nothing,
// even if the cookies have changed. If the export fails, the stored cookies go back into the file
// next to the new token.
void Session::persist(const std::string& stored_refresh_token, const std::string& stored_cookie) {
  const std::string refresh_token = auth_client_->GetRefreshToken();
  if (refresh_token.empty() || refresh_token == stored_refresh_token) return;
  TokenRecord record{refresh_token, stored_cookie};
  if (auto cookies = https_client_->ExportCookies(); cookies) {
    record.cookie = *std::move(cookies);
  } else {
    stdlog::Printf("Failed to export cookies: {}\n", cookies.error().Message());
  }
  if (auto st = WriteTokenFile(token_file_, record); !st) {
    stdlog::Printf("Failed to write refresh token: {}\n", st.error().Message());
  }
}

void Session::startRefresher() {
  refresher_ = std::thread([this] { tokenRefresher(); });
}

// Each round waits, renews, then brings the file up to date. A reported wait of 300 s is used as
// it is, 0 s becomes 1 s, and no value gives 60 s.
void Session::tokenRefresher() {
  for (;;) {
    std::chrono::milliseconds wait = kUnknownRefreshWait;
    if (auto in = auth_client_->GetBearerTokenRefreshIn(); in) wait = std::max<std::chrono::milliseconds>(*in, kShortestRefreshWait);
    {
      std::unique_lock lock(mu_);
      // The predicate is tested before sleeping and after each wake-up, so a stop set earlier ends
      // the thread at once and a spurious wake-up does not cut the wait short.
      if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
    }
    // Renews the access token when it is due.
    (void)auth_client_->GetBearerToken();
    // Without a file the loop goes on, because the access token in memory still has to be renewed.
    if (token_file_.empty()) {
      stdlog::Printf("Failed to open tokenfile: {}\n", "no token file specified");
      continue;
    }
    // Read again in each round, since another process may have replaced the file meanwhile. An
    // unreadable file counts as an empty record, so persist then writes over it whenever the
    // client holds a refresh token.
    auto stored = ReadTokenFile(token_file_);
    if (!stored) {
      stdlog::Printf("Failed to read refresh token; {}\n", stored.error().Message());
      stored = TokenRecord{};
    }
    persist(stored->refresh_token, stored->cookie);
  }
}

Result<std::unique_ptr<Session>> NewSession(const std::string& url, const std::string& browser,
                                            const std::string& token_path, const agentutil::Configuration& config) {
  auto https = NewHttpsClient(url, config);
  if (!https) return std::unexpected(https.error());
  // Owned from here on, so each early return below destroys the session; its thread has not
  // started yet.
  std::unique_ptr<Session> session(new Session(*https, token_path));

  TokenRecord stored;
  if (!token_path.empty()) {
    if (auto st = agentutil::CreateConfigFileDir(token_path); !st) {
      return Fail("failed to create token file directory", st.error());
    }
    stored = readStoredTokens(token_path);
    restoreSession(stored, *session->auth_client_, *session->https_client_);
  }

  // Tries the restored refresh token. An error and an empty token are treated alike: both lead to
  // the browser login.
  auto bearer = session->auth_client_->GetBearerToken();
  if (!bearer || bearer->empty()) {
    auto login = BrowserLogin::Listen();
    if (!login) return std::unexpected(login.error());
    // The redirect URI contains the port chosen by Listen, so the client can only be made now. It
    // replaces the one that holds the rejected refresh token, while the cookies stay in the shared
    // HTTPS client.
    session->auth_client_ = newAuthClient(session->https_client_, (*login)->RedirectURI());
    auto location = session->auth_client_->Authorize(Session::RequiredScopes());
    if (!location) return std::unexpected(location.error());
    const std::string authorization_url = absoluteAuthorizationUrl(*location, session->https_client_->GetBaseURL());
    auto answer = (*login)->Login(browser, authorization_url);
    if (!answer) return std::unexpected(answer.error());
    if (auto st = session->auth_client_->Token(answer->code, answer->state); !st) return std::unexpected(st.error());
    bearer = session->auth_client_->GetBearerToken();
    if (!bearer) return std::unexpected(bearer.error());
    if (bearer->empty()) return Fail("failed to get access token");
    if (auto st = checkRequiredScope(*session->auth_client_); !st) {
      std::fflush(stdout);
      fmt::print(stderr, "Warning: {}\n", st.error().Message());
      std::fflush(stderr);
    }
  }

  if (!token_path.empty()) {
    stdlog::Printf("persisting refresh token to {}\n", token_path);
    // Compares with the record read at the start, so a run whose refresh token did not change
    // leaves the file alone.
    session->persist(stored.refresh_token, stored.cookie);
  }
  session->startRefresher();
  return session;
}

// A missing file means there is no session to end and counts as success, before any client is
// made.
Status LogoutSession(const std::string& url, const std::string& token_path, const agentutil::Configuration& config) {
  if (token_path.empty()) return Fail("No token file specified");
  auto exists = platform::FileExists(token_path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    stdlog::Printf("Not logged in\n");
    return {};
  }
  auto https = NewHttpsClient(url, config);
  if (!https) return std::unexpected(https.error());
  auto auth = newAuthClient(*https, "");
  stdlog::Printf("reading refresh token from {}\n", token_path);
  auto stored = ReadTokenFile(token_path);
  if (stored) {
    restoreSession(*stored, *auth, **https);
  } else {
    // Nothing usable to end on the server; the file goes all the same.
    std::fflush(stdout);
    fmt::print(stderr, "Warning: ignoring stored session: {}\n", stored.error().Message());
    std::fflush(stderr);
  }
  // Without a refresh token the server is not contacted and only the file is removed.
  if (stored && !stored->refresh_token.empty()) {
    auto status = auth->LogoutWithStatus();
    if (!status) return Fail("failed to log out from Kovra server", status.error());
    // 401: the server no longer knows the session, which is what logging out
    // wants; any other refusal keeps the file for another try.
    if (*status != 200 && *status != 401) {
      return Fail("failed to log out from Kovra server", Error::New(fmt::format("http status {}", *status)));
    }
  }
  (void)platform::RemoveFile(token_path);
  stdlog::Printf("Logged out from {}\n", url);
  return {};
}

}  // namespace kovra::cmd

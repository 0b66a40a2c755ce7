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

constexpr std::chrono::seconds kUnknownRefreshWait{60};
constexpr std::chrono::seconds kShortestRefreshWait{1};

std::shared_ptr<AgentOAUTHClient> NewAuthClient(std::shared_ptr<AgentHttpsClient> https, std::string redirectURI) {
  return std::make_shared<AgentOAUTHClient>(std::move(https), std::string(kClientID), "", std::move(redirectURI),
                                            "S256");
}

// The stored record, or an empty one when the file cannot be used; the user
// is told why, and the next login replaces the file.
TokenRecord ReadStoredTokens(const std::string& tokenPath) {
  stdlog::Printf("reading refresh token from {}\n", tokenPath);
  auto record = ReadTokenFile(tokenPath);
  if (record) return *std::move(record);
  std::fflush(stdout);
  fmt::print(stderr, "Warning: ignoring stored session: {}\n", record.error().Message());
  std::fflush(stderr);
  return {};
}

// Gives a stored session to the clients: the refresh token (so that the next
// bearer-token request renews it) and the cookies. Cookies that cannot be
// imported are left out with a warning; the refresh token alone still works.
void RestoreSession(const TokenRecord& stored, AgentOAUTHClient& auth, AgentHttpsClient& https) {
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
std::string AbsoluteAuthorizationURL(const std::string& location, const std::string& baseURL) {
  auto ref = boost::urls::parse_uri_reference(location);
  auto base = boost::urls::parse_uri(baseURL);
  if (!ref || !base) return location;
  if (ref->has_scheme() && ref->has_authority() && !ref->encoded_host().empty()) return location;
  boost::urls::url absolute(*ref);
  absolute.set_scheme_id(base->scheme_id());
  absolute.set_encoded_authority(base->encoded_authority());
  if (absolute.encoded_path().empty() || absolute.encoded_path().front() != '/') {
    absolute.set_encoded_path("/" + std::string(absolute.encoded_path()));
  }
  return std::string(absolute.buffer());
}

Status CheckRequiredScope(AgentOAUTHClient& auth) {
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

Session::Session(std::shared_ptr<AgentHttpsClient> httpsClient, std::string tokenFile)
    : httpsClient_(std::move(httpsClient)), authClient_(NewAuthClient(httpsClient_, "")), tokenFile_(std::move(tokenFile)) {}

Session::~Session() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

void Session::persist(const std::string& storedRefreshToken, const std::string& storedCookie) {
  const std::string refreshToken = authClient_->GetRefreshToken();
  if (refreshToken.empty() || refreshToken == storedRefreshToken) return;
  TokenRecord record{refreshToken, storedCookie};
  if (auto cookies = httpsClient_->ExportCookies(); cookies) {
    record.cookie = *std::move(cookies);
  } else {
    stdlog::Printf("Failed to export cookies: {}\n", cookies.error().Message());
  }
  if (auto st = WriteTokenFile(tokenFile_, record); !st) {
    stdlog::Printf("Failed to write refresh token: {}\n", st.error().Message());
  }
}

void Session::startRefresher() {
  refresher_ = std::thread([this] { tokenRefresher(); });
}

void Session::tokenRefresher() {
  for (;;) {
    std::chrono::milliseconds wait = kUnknownRefreshWait;
    if (auto in = authClient_->GetBearerTokenRefreshIn(); in) wait = std::max<std::chrono::milliseconds>(*in, kShortestRefreshWait);
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
    }
    // Renews the access token when it is due.
    (void)authClient_->GetBearerToken();
    if (tokenFile_.empty()) {
      stdlog::Printf("Failed to open tokenfile: {}\n", "no token file specified");
      continue;
    }
    auto stored = ReadTokenFile(tokenFile_);
    if (!stored) {
      stdlog::Printf("Failed to read refresh token; {}\n", stored.error().Message());
      stored = TokenRecord{};
    }
    persist(stored->refresh_token, stored->cookie);
  }
}

Result<std::unique_ptr<Session>> NewSession(const std::string& url, const std::string& browser,
                                            const std::string& tokenPath, const agentutil::Configuration& config) {
  auto https = NewHttpsClient(url, config);
  if (!https) return std::unexpected(https.error());
  std::unique_ptr<Session> session(new Session(*https, tokenPath));

  TokenRecord stored;
  if (!tokenPath.empty()) {
    if (auto st = agentutil::CreateConfigFileDir(tokenPath); !st) {
      return Fail("failed to create token file directory", st.error());
    }
    stored = ReadStoredTokens(tokenPath);
    RestoreSession(stored, *session->authClient_, *session->httpsClient_);
  }

  auto bearer = session->authClient_->GetBearerToken();
  if (!bearer || bearer->empty()) {
    auto login = BrowserLogin::Listen();
    if (!login) return std::unexpected(login.error());
    session->authClient_ = NewAuthClient(session->httpsClient_, (*login)->RedirectURI());
    auto location = session->authClient_->Authorize(Session::RequiredScopes());
    if (!location) return std::unexpected(location.error());
    const std::string authorizationURL = AbsoluteAuthorizationURL(*location, session->httpsClient_->GetBaseURL());
    auto answer = (*login)->Login(browser, authorizationURL);
    if (!answer) return std::unexpected(answer.error());
    if (auto st = session->authClient_->Token(answer->code, answer->state); !st) return std::unexpected(st.error());
    bearer = session->authClient_->GetBearerToken();
    if (!bearer) return std::unexpected(bearer.error());
    if (bearer->empty()) return Fail("failed to get access token");
    if (auto st = CheckRequiredScope(*session->authClient_); !st) {
      std::fflush(stdout);
      fmt::print(stderr, "Warning: {}\n", st.error().Message());
      std::fflush(stderr);
    }
  }

  if (!tokenPath.empty()) {
    stdlog::Printf("persisting refresh token to {}\n", tokenPath);
    session->persist(stored.refresh_token, stored.cookie);
  }
  session->startRefresher();
  return session;
}

Status LogoutSession(const std::string& url, const std::string& tokenPath, const agentutil::Configuration& config) {
  if (tokenPath.empty()) return Fail("No token file specified");
  auto exists = platform::FileExists(tokenPath);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    stdlog::Printf("Not logged in\n");
    return {};
  }
  auto https = NewHttpsClient(url, config);
  if (!https) return std::unexpected(https.error());
  auto auth = NewAuthClient(*https, "");
  stdlog::Printf("reading refresh token from {}\n", tokenPath);
  auto stored = ReadTokenFile(tokenPath);
  if (stored) {
    RestoreSession(*stored, *auth, **https);
  } else {
    // Nothing usable to end on the server; the file goes all the same.
    std::fflush(stdout);
    fmt::print(stderr, "Warning: ignoring stored session: {}\n", stored.error().Message());
    std::fflush(stderr);
  }
  if (stored && !stored->refresh_token.empty()) {
    auto status = auth->LogoutWithStatus();
    if (!status) return Fail("failed to log out from Kovra server", status.error());
    // 401: the server no longer knows the session, which is what logging out
    // wants; any other refusal keeps the file for another try.
    if (*status != 200 && *status != 401) {
      return Fail("failed to log out from Kovra server", Error::New(fmt::format("http status {}", *status)));
    }
  }
  (void)platform::RemoveFile(tokenPath);
  stdlog::Printf("Logged out from {}\n", url);
  return {};
}

}  // namespace kovra::cmd

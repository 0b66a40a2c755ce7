// kovra-cmd's server session: the HTTPS client for the trusted server, the
// OAuth client holding the user's tokens, and the token file that carries the
// refresh token and cookies from one run to the next.
//
// NewSession reuses the stored refresh token when the server still accepts
// it, and otherwise logs the user in through the browser (BrowserLogin). A
// background refresher then keeps the access token fresh and the token file
// current for as long as the session lives.
//
// Ownership: the Session owns its clients (shared with the REST client the
// caller builds from them) and its refresher thread, which it stops and joins
// when destroyed. After NewSession returns, only the refresher uses the OAuth
// client's token on its own; the caller may make server calls through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-util/config.h"
#include "secsh/agent/clients/oauth_client.h"
#include "secsh/agent/http/https_client.h"

namespace kovra::cmd {

inline constexpr std::string_view kClientID = "kovra-ui";
// The scope an access token needs to manage the user's authorized keys.
inline constexpr std::string_view kRequiredScope = "authorized-keys-manage";

// The HTTPS client for the trusted server whose URL equals `url` (the first
// trusted server when `url` is empty), trusting its pinned certificate when
// it has one. Errors: "No trusted Kovra servers configured", "Failed to
// decode trusted Kovra server '<url>' certificate: ...", "Failed to set
// trusted Kovra server '<url>' certificate: ...".
Result<std::shared_ptr<agent::http::AgentHttpsClient>> NewHttpsClient(const std::string& url,
                                                                const agentutil::Configuration& config);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::shared_ptr<agent::http::AgentHttpsClient>& HttpsClient() const { return https_client_; }
  const std::shared_ptr<agent::clients::AgentOAUTHClient>& AuthClient() const { return auth_client_; }

  // The scopes the session must hold; a missing one is reported, not fatal.
  static std::vector<std::string> RequiredScopes() { return {std::string(kRequiredScope)}; }

 private:
  friend Result<std::unique_ptr<Session>> NewSession(const std::string&, const std::string&,
                                                     const std::string&, const agentutil::Configuration&);
  Session(std::shared_ptr<agent::http::AgentHttpsClient> https_client, std::string token_file);

  // Stores the client's refresh token and cookies when the refresh token is
  // new; failures are logged.
  void persist(const std::string& stored_refresh_token, const std::string& stored_cookie);
  void startRefresher();
  void tokenRefresher();

  std::shared_ptr<agent::http::AgentHttpsClient> https_client_;
  std::shared_ptr<agent::clients::AgentOAUTHClient> auth_client_;
  const std::string token_file_;  // empty: tokens are not persisted

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread refresher_;
};

// Gives the user a session with the server at `url` (a trusted server of
// `config`), logging in through the browser command `browser` (the system's
// browser when empty) unless the token file at `tokenPath` holds a refresh
// token the server still accepts. An empty `tokenPath` keeps nothing on disk.
// A token file that cannot be used is reported on standard error and leads
// to a new login.
Result<std::unique_ptr<Session>> NewSession(const std::string& url, const std::string& browser,
                                            const std::string& token_path, const agentutil::Configuration& config);

// Ends the stored session: tells the server, then removes the token file.
// Errors: "No token file specified"; a failed server logout leaves the file.
Status LogoutSession(const std::string& url, const std::string& token_path,
                     const agentutil::Configuration& config);

}  // namespace kovra::cmd

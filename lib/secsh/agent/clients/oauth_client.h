// AgentOAUTHClient: one user's session with the server's authentication
// service (OAuth 2.0 authorization code with PKCE S256, under
// "<base URL>/auth/api/v1"), and the TokenProvider that every other server
// call takes its bearer token from.
//
// Two logins build on it: the agents' password login (Login, then
// LoginChallengeResponse for every multi-factor challenge) and the command
// tool's browser login (Authorize, the browser, then Token with the code).
// While a refresh token is held, GetBearerToken renews the access token once
// less than 60 seconds of it are left.
//
// Thread safety: every method may be called from any thread. One lock guards
// the session (state, PKCE values, login in progress, token); it is held
// across the token exchange and the refresh call, so a renewal happens once
// and every other reader waits for its result. The authorize, login and
// logout calls to the server run without the lock.
//
// Ownership: shares the http::AgentHttpsClient with the REST and CA clients.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authorizer/token_provider.h"
#include "errors/error.h"
#include "secsh/agent/http/https_client.h"

namespace kovra::agent::clients {

class AgentOAUTHClient final : public authorizer::TokenProvider {
 public:
  using Clock = std::chrono::system_clock;

  // clientSecret is empty in every program of the suite; pkceChallengeMethod
  // is "S256".
  AgentOAUTHClient(std::shared_ptr<http::AgentHttpsClient> https_client, std::string client_id,
                   std::string client_secret, std::string redirect_uri, std::string pkce_challenge_method);
  ~AgentOAUTHClient() override;
  AgentOAUTHClient(const AgentOAUTHClient&) = delete;
  AgentOAUTHClient& operator=(const AgentOAUTHClient&) = delete;

  // Starts a new authorization (forgetting any session) and returns the
  // redirect location of the server's 307 answer.
  Result<std::string> Authorize(const std::vector<std::string>& scopes);
  // Exchanges an authorization code and the state that came with it for
  // tokens. An empty code: "authorization code missing".
  kovra::Status Token(std::string_view code, std::string_view state);

  // TokenProvider.
  Result<std::string> GetBearerToken() override;
  kovra::Status Login(std::string_view username, std::string_view password) override;
  Result<authorizer::LoginChallengeInfo> LoginChallenge() override;
  kovra::Status LoginChallengeResponse(std::string_view response) override;
  kovra::Status Logout() override;
  // Logout that reports how the server took it: the HTTP status of the
  // logout call, or the error of getting a token or of sending the call. The
  // session is forgotten in every case.
  Result<int> LogoutWithStatus();
  kovra::Status Status() override;

  // Time until the token is due for renewal (never negative), or
  // ErrNoAccessToken() without a bearer token.
  Result<std::chrono::milliseconds> GetBearerTokenRefreshIn();
  // The scopes granted with the held bearer token, or ErrNoAccessToken()
  // without a bearer token.
  Result<std::vector<std::string>> GetGrantedScopes();
  // The refresh token; empty without a session.
  std::string GetRefreshToken();
  // Restores a saved session: the next GetBearerToken renews at once.
  void SetRefreshToken(std::string refresh_token);

  // "https_client: '...' client_id: '...' redirect_uri: '...'
  // pkce_challenge: '...' pkce_challenge_method: '...'"; no secrets.
  std::string String() const;

  const std::shared_ptr<http::AgentHttpsClient>& HttpsClient() const { return https_client_; }

  // Test seam: the clock the token expiry is computed and checked with.
  void SetClockForTesting(std::function<Clock::time_point()> now);

 private:
  struct AccessToken;
  struct LoginRequest;
  struct PendingChallenge;
  struct LoginAnswer;

  Clock::time_point now() const;
  void forgetSessionLocked();
  // Keeps a challenge, or exchanges the code of a finished login.
  kovra::Status handleLoginAnswer(const LoginAnswer& answer);
  kovra::Status tokenLocked(std::string_view code, std::string_view state);
  kovra::Status refreshLocked();
  Result<std::string> bearerTokenLocked();

  const std::shared_ptr<http::AgentHttpsClient> https_client_;
  const std::string client_id_;
  const std::string client_secret_;
  const std::string redirect_uri_;
  const std::string pkce_challenge_method_;

  mutable std::mutex mu_;  // guards everything below
  std::string state_;
  std::string pkce_verifier_;
  std::string pkce_challenge_;
  std::unique_ptr<LoginRequest> login_request_;
  std::unique_ptr<PendingChallenge> login_challenge_;
  std::unique_ptr<AccessToken> token_;
  std::function<Clock::time_point()> clock_;
};

}  // namespace kovra::agent::clients

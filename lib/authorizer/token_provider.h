// TokenProvider: the session with the server's authentication service as the
// authorizers and the agent core see it. The OAuth session client
// (secsh/agent/clients/oauth_client.h) is the one implementation.
//
// Implementations are safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::authorizer {

// The multi-factor challenge that waits for an answer.
struct LoginChallengeInfo {
  std::string instruction;  // text to show
  std::string challenge;    // the prompt
  bool echo = false;        // whether the answer may be shown while typed
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;

  // The access token, renewed first when it is due. Without a session:
  // ErrNoAccessToken().
  virtual Result<std::string> GetBearerToken() = 0;
  // Password login. ErrChallengeResponseRequired() means LoginChallenge()
  // now holds a challenge to answer with LoginChallengeResponse().
  virtual kovra::Status Login(std::string_view username, std::string_view password) = 0;
  // The waiting challenge, or the error "No challenge".
  virtual Result<LoginChallengeInfo> LoginChallenge() = 0;
  virtual kovra::Status LoginChallengeResponse(std::string_view response) = 0;
  // Ends the session at the server and forgets it; never fails.
  virtual kovra::Status Logout() = 0;
  // No error while a usable, unexpired token is held; else ErrNoAccessToken(),
  // ErrAccessTokenExpired() or the error of GetBearerToken().
  virtual kovra::Status Status() = 0;
};

}  // namespace kovra::authorizer

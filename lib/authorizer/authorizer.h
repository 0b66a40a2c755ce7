// Authorizers: each gives the Authorization header value that says on whose
// behalf a request to the server's authorizer service (the CA) is made; the
// CA client puts it on the request (authorizers know nothing of HTTP).
//
//   AgentAuthorizer     "Bearer" + a SignedAuthorization wrapping the user's
//                       OAuth access token (the normal case)
//   PasswordAuthorizer  "Basic" + user name and password
//   SsoAgentAuthorizer  "Bearer" + the token an external SSO agent prints
//   GatewayAuthorizer   "Bearer" + a SignedAuthorization naming an account,
//                       signed with the gateway's signer secret
//
// Authorizers are immutable after creation; Authorization may run on many threads at
// once. They are shared through std::shared_ptr (the agent and every principal
// key made from an identities answer hold the authorizer of that answer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "authorizer/token_provider.h"
#include "errors/error.h"

namespace kovra::authorizer {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // The Authorization header value for one request (secret: never logged).
  // On error the request must not be sent.
  virtual Result<std::string> Authorization() const = 0;
  // True for the authorizer of a logged-in session (AgentAuthorizer), whose
  // token comes from the session's token provider.
  virtual bool IsSessionAuthorizer() const { return false; }
};

class AgentAuthorizer final : public Authorizer {
 public:
  explicit AgentAuthorizer(std::shared_ptr<TokenProvider> provider) : provider_(std::move(provider)) {}
  // The token provider's error (e.g. ErrNoAccessToken()) is returned unchanged.
  Result<std::string> Authorization() const override;
  bool IsSessionAuthorizer() const override { return true; }
  const std::shared_ptr<TokenProvider>& GetTokenProvider() const { return provider_; }

 private:
  std::shared_ptr<TokenProvider> provider_;
};

class PasswordAuthorizer final : public Authorizer {
 public:
  PasswordAuthorizer(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  Result<std::string> Authorization() const override;

 private:
  std::string username_;
  std::string password_;
};

class SsoAgentAuthorizer final : public Authorizer {
 public:
  // `setting` is "<program path>;<configuration path>".
  explicit SsoAgentAuthorizer(std::string_view setting);
  // Runs the program directly (never through a shell) as
  // `<program> -config <configuration path>`, with standard input empty and
  // standard error discarded, and sends its trimmed standard output.
  // Fails with "Invalid SSO agent argument" unless the setting has exactly two
  // parts, and with "Failed to call SSO Agent: <cause>" when the program
  // cannot run or exits non-zero.
  Result<std::string> Authorization() const override;
  const std::vector<std::string>& Parts() const { return parts_; }

 private:
  std::vector<std::string> parts_;
};

class GatewayAuthorizer final : public Authorizer {
 public:
  ~GatewayAuthorizer() override;  // wipes the secret
  Result<std::string> Authorization() const override;

 private:
  friend Result<std::shared_ptr<GatewayAuthorizer>> NewGatewayAuthorizer(
      std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
      std::string_view, std::string_view);
  GatewayAuthorizer() = default;

  std::string signer_id_;
  std::vector<uint8_t> secret_;
  std::string username_;
  std::string username_source_;
  std::string username_source_id_;
  std::string target_username_;
  std::string target_hostname_;
};

// A gateway authorizer for one identities request. `secretBase64` is the
// signer secret in padded standard Base64 (from the configuration); a Base64
// error is returned and no authorizer is made.
Result<std::shared_ptr<GatewayAuthorizer>> NewGatewayAuthorizer(
    std::string_view signer_id, std::string_view secret_base64, std::string_view username,
    std::string_view username_source, std::string_view username_source_id,
    std::string_view target_username, std::string_view target_hostname);

}  // namespace kovra::authorizer

// PKCE values (RFC 7636) for the OAuth authorization-code grant.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::pkce {

// The one supported method.
inline constexpr std::string_view kMethodS256 = "S256";

struct Values {
  std::string verifier;   // secret until the code exchange: never log it
  std::string challenge;
};

// A fresh verifier (32 random bytes, URL-safe Base64 without padding: 43
// characters) and its challenge for `method`. A random-source failure is
// returned; a method other than "S256" (the plain method included) is logged
// as "Unsupported code_challenge_method: %s" and fails with
// "Unsupported code_challenge_method".
Result<Values> Generate(std::string_view method);

// The challenge of a verifier: for "S256" the SHA-256 digest of the
// verifier's characters in URL-safe Base64 without padding (43 characters).
Result<std::string> Challenge(std::string_view method, std::string_view verifier);

}  // namespace kovra::pkce

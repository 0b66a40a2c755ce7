// Records of the authentication service: the login request and answer, the
// multi-factor challenge and the token answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "utils/model/record.h"

namespace kovra::model {

// Has no key names of its own: its fields go under their field names.
struct AuthenticatorResponse {
  std::string Signature;
  std::string ClientDataJson;
  std::string AuthenticatorData;
  std::string UserHandle;
  KOVRA_JSON_RECORD(AuthenticatorResponse, Tag("Signature", &Self::Signature),
                    Tag("ClientDataJson", &Self::ClientDataJson),
                    Tag("AuthenticatorData", &Self::AuthenticatorData),
                    Tag("UserHandle", &Self::UserHandle))
};

struct WebAuthnFinishLoginRequest {
  std::string ID;
  std::string RawID;
  std::string Type;
  std::string AuthenticatorAttachment;
  std::map<std::string, RawJson> ClientExtensionResults;  // null when empty
  AuthenticatorResponse Response;
  KOVRA_JSON_RECORD(WebAuthnFinishLoginRequest, Tag("id", &Self::ID), Tag("rawId", &Self::RawID),
                    Tag("type", &Self::Type),
                    Tag("authenticatorAttachment", &Self::AuthenticatorAttachment),
                    Tag("clientExtensionResults", &Self::ClientExtensionResults),
                    Tag("response", &Self::Response))
};

// Sent to log in. Holds the password: log it only through String().
struct LoginRequest {
  std::string Username;
  std::string Password;
  std::string Token;              // login token of the authorize redirect
  std::string ChallengeResponse;  // answer to a multi-factor challenge
  WebAuthnFinishLoginRequest WebAuthn;  // always written, left empty

  // "username: '<name>'" and which secrets are present, never their values.
  std::string String() const;

  KOVRA_JSON_RECORD(LoginRequest, OmitEmpty("username", &Self::Username),
                    OmitEmpty("password", &Self::Password), OmitEmpty("token", &Self::Token),
                    OmitEmpty("challenge_response", &Self::ChallengeResponse),
                    Tag("webauthn", &Self::WebAuthn))
};

struct MFAChallenge {
  std::string Instruction;  // text to show
  std::string Challenge;    // the prompt
  bool Echo = false;        // whether the answer may be shown while typed
  KOVRA_JSON_RECORD(MFAChallenge, Tag("instruction", &Self::Instruction),
                    Tag("challenge", &Self::Challenge), Tag("echo", &Self::Echo))
};

// The answer to a login step. Holds a code and a token: log it only through
// String().
struct LoginResponse {
  std::string RedirectURI;
  std::string Code;
  std::string State;
  std::string Token;
  std::optional<model::MFAChallenge> MFAChallenge;
  bool PasswordChangeRequired = false;

  std::string String() const;

  KOVRA_JSON_RECORD(LoginResponse, Tag("redirect_uri", &Self::RedirectURI),
                    Tag("code", &Self::Code), Tag("state", &Self::State),
                    Tag("token", &Self::Token), Tag("mfa", &Self::MFAChallenge),
                    Tag("password_change_required", &Self::PasswordChangeRequired))
};

// The token endpoint's answer. Holds tokens: log it only through String().
struct AccessTokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;  // seconds of validity
  std::string RefreshToken;
  std::string Scope;  // scopes separated by white space

  std::string String() const;

  KOVRA_JSON_RECORD(AccessTokenResponse, Tag("access_token", &Self::AccessToken),
                    Tag("token_type", &Self::TokenType), Tag("expires_in", &Self::ExpiresIn),
                    Tag("refresh_token", &Self::RefreshToken), Tag("scope", &Self::Scope))
};

}  // namespace kovra::model

// The error values shared by the token providers, the authorizers and the
// agent core. Each is one value for the life of the process, compared with
// Error::Is():
//
//   if (err.Is(authorizer::ErrChallengeResponseRequired())) ...
#pragma once

#include "errors/error.h"

namespace kovra::authorizer {

// "Challenge response required": the login waits for a multi-factor answer.
const Error& ErrChallengeResponseRequired();
// "No access token available": no session, or a token of another type.
const Error& ErrNoAccessToken();
// "Access token has expired": a session whose access token ran out.
const Error& ErrAccessTokenExpired();

}  // namespace kovra::authorizer

/*
 * Builds each error in a function-local static on first call, so it exists exactly once even when
 * threads race to get it.
 */
#include "authorizer/errors.h"

namespace kovra::authorizer {

const Error& ErrChallengeResponseRequired() {
  static const Error err = Error::New("Challenge response required");
  return err;
}

const Error& ErrNoAccessToken() {
  static const Error err = Error::New("No access token available");
  return err;
}

const Error& ErrAccessTokenExpired() {
  static const Error err = Error::New("Access token has expired");
  return err;
}

}  // namespace kovra::authorizer

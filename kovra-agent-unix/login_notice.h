// The boxed notice the daemon writes to its standard error when the login
// status check before an identities answer or a principal-key signature fails.
#pragma once

#include <string>

namespace kovra::agentunix {

enum class LoginProblem {
  kNotLoggedIn,     // no access token available
  kSessionExpired,  // access token has expired
  kUnknown,         // any other failure of the status check
};

// The whole notice, every line ending with "\n".
std::string LoginNotice(LoginProblem problem);

}  // namespace kovra::agentunix

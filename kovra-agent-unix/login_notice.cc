/*
 * Composes the login notice as fixed text, choosing between a short form for an unknown status and
 * a longer one with advice.
 */
#include "kovra-agent-unix/login_notice.h"

namespace kovra::agentunix {

std::string LoginNotice(LoginProblem problem) {
  const std::string stars = std::string(50, '*') + "\n";
  if (problem == LoginProblem::kUnknown) {
    return stars + "  Unable to verify Kovra login session status\n" + stars;
  }
  // From here the problem is either an expired session or no login; two lines of the text depend
  // on which.
  const bool expired = problem == LoginProblem::kSessionExpired;
  std::string out = "\n" + stars;
  out += "  Unable to get identities from Kovra CA because\n";
  out += expired ? "  your login session has expired.\n" : "  you are not logged in.\n";
  out += "\n";
  out += expired ? "  You can either abort the connection and re-login\n"
                 : "  You can either abort the connection and login\n";
  out += "  to Kovra using the kovra-agent-ctl command, or\n";
  out += "  continue by entering the SSH target server\n";
  out += "  credentials.\n";
  out += stars + "\n";
  return out;
}

}  // namespace kovra::agentunix

#include "kovra-agent-windows/putty_session.h"

#include <cstdint>

#include "utils/cmdline/flag_set.h"
#include "utils/hostport/hostport.h"

namespace kovra::agentwin {

PuttySession SessionForTarget(const agent::TargetInfo& target) {
  PuttySession session;
  session.name = target.user_name + "@" + target.host_name;
  session.user_name = target.user_name;
  const hostport::HostPort parts = hostport::Parse(target.host_name);
  session.host_name = parts.host;
  // The port reads as a 32-bit number with the usual base prefixes (a
  // leading 0 is octal); anything else means the SSH default.
  int64_t port = 0;
  if (!parts.port.empty() && cmdline::ParseInt(parts.port, &port) && port >= INT32_MIN && port <= INT32_MAX) {
    session.port = static_cast<uint32_t>(port);
  }
  return session;
}

}  // namespace kovra::agentwin

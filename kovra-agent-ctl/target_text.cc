/*
 * Takes target text apart and formats the strings that send ssh through a relay.
 */
#include "kovra-agent-ctl/target_text.h"

#include <fmt/format.h>

#include "utils/hostport/hostport.h"

namespace kovra::ctl {

TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  std::string_view rest = target;
  if (const size_t at = target.find('@'); at != std::string_view::npos) {
    parts.user = std::string(target.substr(0, at));
    rest = target.substr(at + 1);
  }
  // The port comes off first, so "r1/db:22" reaches the prefix parser as "r1/db".
  const auto [host, port] = hostport::Parse(rest);
  const auto [relay, bare] = hostport::ParseExtenderPrefix(host);
  parts.relay = relay;
  parts.host = bare;
  parts.port = port;
  return parts;
}

std::string RelayProxyCommand(std::string_view proxy_socket) {
  // fmt fills only the braces; ssh itself expands %h and %p.
  return fmt::format("kovra-nc -x {} %h %p", proxy_socket);
}

std::string RelayHostName(const TargetParts& parts) { return fmt::format("{}/{}", parts.relay, parts.host); }

}  // namespace kovra::ctl

// A target's text as the agent lists it, "user@[relay/]host[:port]", and how
// OpenSSH clients reach a relay target: through kovra-nc and the agent
// proxy, with the relay and host as the host name kovra-nc asks for. Shared
// by the launcher and the ssh-config command.
#pragma once

#include <string>
#include <string_view>

namespace kovra::ctl {

struct TargetParts {
  std::string user;   // empty when the text has no "@"
  std::string relay;  // empty for a direct target
  std::string host;   // IPv6 literals without brackets
  std::string port;   // digits, or empty for the usual port
};

// Splits at the first "@", then as hostport::Parse and ParseExtenderPrefix.
TargetParts SplitTarget(std::string_view target);

// The ProxyCommand of a relay target: "kovra-nc -x PROXY %h %p".
std::string RelayProxyCommand(std::string_view proxy_socket);

// The host name ssh gives that ProxyCommand: "relay/host".
std::string RelayHostName(const TargetParts& parts);

}  // namespace kovra::ctl

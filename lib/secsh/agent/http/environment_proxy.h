// The proxy that the environment names for a request, with the usual rules:
// HTTPS_PROXY (or https_proxy) for https and wss URLs, HTTP_PROXY (or
// http_proxy) for http and ws URLs, NO_PROXY (or no_proxy) for exceptions.
// "localhost" and loopback addresses are never proxied; a proxy value
// without a scheme is taken as http.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::agent::http {

struct ProxyServer {
  std::string host;           // name or address, without brackets
  std::string port;           // "80" when the value has none
  std::string authorization;  // "Basic ..." from the value's user info, or ""
};

// Reads one environment variable; "" when unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;
// The process environment.
std::string ProcessEnvironment(const char* name);

// The proxy for `scheme` ("https", "wss", "http" or "ws") and the target
// host and port; nullopt for a direct connection. A proxy value that does
// not parse, or whose scheme is not http, is an error.
Result<std::optional<ProxyServer>> ProxyForTarget(std::string_view scheme, std::string_view host,
                                                  std::string_view port,
                                                  const EnvironmentLookup& env = ProcessEnvironment);

}  // namespace kovra::agent::http

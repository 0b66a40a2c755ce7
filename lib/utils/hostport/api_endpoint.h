// The URL behind an endpoint that a user typed: a full "http://" or
// "https://" URL as it is, or a bare "host[:port]" that becomes an HTTPS URL
// (no port, or a port that ends in 443: 443, 1443, 8443, ...) or an HTTP URL
// (any other port).
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::hostport {

struct APIEndpoint {
  std::string url;        // the URL to request
  std::string host_port;  // the host and port for a plain TCP test
  bool operator==(const APIEndpoint&) const = default;
};

// Errors: the URL parser's error for a full URL; "Could not parse host and
// port from the endpoint"; "Invalid port number '<text>': <reason>".
// For a full URL, host_port is the URL's host as written (with its port only
// when the URL gives one).
Result<APIEndpoint> ParseAPIEndpoint(std::string_view endpoint);

}  // namespace kovra::hostport

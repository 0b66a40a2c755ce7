// Host and port texts as the server writes target addresses: IPv6 literals
// with or without brackets, and an optional leading relay (extender) name
// and "/" naming the relay through which the host is reached:
//
//   Parse("relay/10.0.0.5:22")  -> {"relay/10.0.0.5", "22"}
//   Parse("[fe80::1]:2222")     -> {"fe80::1", "2222"}
//   Join("::1", "22")           -> "[::1]:22"
//
// Pure functions; input that matches no pattern comes back as the host with
// an empty port.
#pragma once

#include <string>
#include <string_view>

namespace kovra::hostport {

struct ExtenderPrefix {
  std::string prefix;  // relay name, or empty
  std::string rest;
  bool operator==(const ExtenderPrefix&) const = default;
};

struct HostPort {
  std::string host;
  std::string port;  // digits, or empty
  bool operator==(const HostPort&) const = default;
};

// Splits at the first "/" when the part before it is not empty and holds no
// ":"; otherwise {"", s}.
ExtenderPrefix ParseExtenderPrefix(std::string_view s);

// Splits "host:port", "[v6]:port", a bare host or a bare IP address. An IP
// address host is returned in canonical form (IPv6 shortest, IPv4-mapped as
// dotted IPv4); the relay prefix is kept in front of the host.
HostPort Parse(std::string_view s);

// Joins host and port, bracketing a host that holds ":"; without a port the
// host comes back without brackets.
std::string Join(std::string_view host, std::string_view port);

// The canonical text of an IP address, or empty when `s` is not one.
std::string CanonicalIP(std::string_view s);

}  // namespace kovra::hostport

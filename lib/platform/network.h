// The network calls of the core library that sit below every protocol: IP
// literals and a bare TCP reachability check.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kovra::platform {

// The address of an IP literal: 4 bytes for IPv4 ("10.0.0.1"), 16 for IPv6
// ("::1", "::ffff:10.0.0.1"), in network order.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};

// Parses a dotted-quad IPv4 or an IPv6 literal (no brackets, no zone);
// anything else, host names included, is nothing.
std::optional<IpAddress> ParseIpLiteral(const std::string& text);

// Whether a TCP connection to host and port (a name or a literal; the service
// may be a number) opens within the time-out, trying every resolved address.
// The connection is closed at once; nothing is sent.
bool TcpConnects(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

}  // namespace kovra::platform

// Whether a TCP connection to a host and port can be made: the probe's last
// test, after no HTTP answer came. One file per platform implements it.
#pragma once

#include <chrono>
#include <string>

namespace kovra::httpsprobe {

// Opens a TCP connection to `host` (a name, or an address without
// brackets) and `port` (digits) and closes it at once.
bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

}  // namespace kovra::httpsprobe

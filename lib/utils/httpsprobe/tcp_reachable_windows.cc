// The Windows build dials with the HTTP backend's own socket layer.
#include "utils/httpsprobe/tcp_reachable.h"

#include <charconv>
#include <cstdint>

#include "secsh/agent/http/tcp_connection.h"

namespace kovra::httpsprobe {

bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size()) return false;
  const std::string dialled = host.empty() ? "localhost" : host;
  auto tcp = agent::http::TcpConnection::Dial(dialled, number, agent::http::TcpConnection::Clock::now() + timeout);
  return tcp.has_value();  // closed as it goes out of scope
}

}  // namespace kovra::httpsprobe

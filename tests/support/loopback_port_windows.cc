/*
 * Finds a free port by binding a socket to port 0 on the loopback address and reading back the
 * number; the result is -1 when a socket call fails.
 */
#include <winsock2.h>

#include "tests/support/loopback_port.h"

namespace kovra::testing {

int UnusedLoopbackPort() {
  // Winsock must be started before the first socket call; the static does it once.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  closesocket(s);
  return port;
}

}  // namespace kovra::testing

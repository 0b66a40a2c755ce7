/*
 * Answers two questions with Winsock: whether a text is an IP literal, and whether a TCP port
 * accepts a connection. Both public calls first make sure Winsock has started and give their
 * negative answer if it has not. The reachability check resolves the host, then tries the
 * addresses one by one with a non-blocking connect until one opens.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/network.h"

namespace kovra::platform {

namespace {

// Winsock is started once per process and left running until exit.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

bool connectsWithin(const addrinfo* ai, std::chrono::milliseconds timeout) {
  SOCKET sock = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (sock == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  bool ok = false;
  if (ioctlsocket(sock, FIONBIO, &non_blocking) == 0) {
    if (::connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
      ok = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD pfd{sock, POLLOUT, 0};
      // The poll yields 0 on time-out, which leaves ok false; when it wakes, SO_ERROR tells a
      // finished connection from a refused one.
      if (WSAPoll(&pfd, 1, static_cast<INT>(timeout.count())) > 0) {
        int err = 0;
        int len = sizeof err;
        ok = ::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0 &&
             (pfd.revents & POLLOUT) != 0;
      }
    }
  }
  ::closesocket(sock);
  return ok;
}

}  // namespace

std::optional<IpAddress> ParseIpLiteral(const std::string& text) {
  if (!winsockReady()) return std::nullopt;
  IpAddress address;
  if (InetPtonA(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (InetPtonA(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

bool TcpConnects(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  if (!winsockReady()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A null host makes getaddrinfo return the loopback addresses, so an empty host means this
  // machine.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  // The time-out applies to each address in turn.
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) ok = connectsWithin(ai, timeout);
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace kovra::platform

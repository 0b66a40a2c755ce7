/*
 * Parses IP literals and probes whether a TCP connection can be made. TcpConnects resolves the
 * host and tries its addresses in order until connectsWithin succeeds for one; the socket is
 * closed again without sending anything.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/fd.h"

namespace kovra::platform {

namespace {

bool connectsWithin(const addrinfo* ai, std::chrono::milliseconds timeout) {
  Fd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!sock.valid()) return false;
  if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS; another error is final.
  if (errno != EINPROGRESS) return false;
  pollfd pfd{sock.get(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // The socket turns writable on failure too, so SO_ERROR decides: 0 means connected.
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

std::optional<IpAddress> ParseIpLiteral(const std::string& text) {
  IpAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

bool TcpConnects(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // With no host and no AI_PASSIVE flag, getaddrinfo gives the loopback addresses.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  // Each address gets the full timeout, so three silent ones can take three times as long.
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) ok = connectsWithin(ai, timeout);
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace kovra::platform

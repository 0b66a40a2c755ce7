/*
 * Tests TCP reachability with non-blocking sockets. The host is resolved to a list of addresses,
 * and each is tried in turn until one connects; the timeout applies to each attempt, not to the
 * whole call.
 */
#include "utils/httpsprobe/tcp_reachable.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kovra::httpsprobe {

namespace {

// Closes a socket descriptor on every path out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    // A failed socket() gives -1, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connectWithTimeout(const addrinfo* ai, std::chrono::milliseconds timeout) {
  Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (sock.fd() < 0) return false;
  if (::connect(sock.fd(), ai->ai_addr, ai->ai_addrlen) == 0) return true;
  // EINPROGRESS means the connection is still being made; another error is final.
  if (errno != EINPROGRESS) return false;
  pollfd pfd{sock.fd(), POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  // Zero means the timeout ran out.
  if (rc <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A socket turns writable when the attempt ends, even in failure, so SO_ERROR decides.
  return ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

bool TcpReachable(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A null host without AI_PASSIVE resolves to loopback.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (const addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) ok = connectWithTimeout(ai, timeout);
  ::freeaddrinfo(list);
  return ok;
}

}  // namespace kovra::httpsprobe

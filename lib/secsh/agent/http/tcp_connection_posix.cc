// POSIX implementation of TcpConnection: non-blocking sockets closed on exec,
// waits through poll() against the deadline, writes that never raise
// SIGPIPE.
#include "secsh/agent/http/tcp_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/ascii.h"

namespace kovra::agent::http {

namespace {

using Clock = TcpConnection::Clock;

// The header stores the socket as uintptr_t, so -1 cast to that type marks "no socket"; a
// moved-from or closed connection holds it, and no open descriptor is negative.
constexpr std::uintptr_t kNoSocket = static_cast<std::uintptr_t>(-1);

int fdOf(std::uintptr_t socket) { return static_cast<int>(socket); }

// Compares in lower case after dropping one trailing dot: "LOCALHOST." and "api.localhost" match,
// while "mylocalhost" does not because the suffix includes its dot.
bool isLocalhostName(std::string_view host) {
  std::string lower = encoding::AsciiLower(host);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

// Turns the deadline into a poll timeout. It rounds up, so 0.4 ms left becomes 1 and waitFor does
// not spin on zero timeouts; a past deadline gives 0, and time_point::max() gives -1, which poll
// takes as no limit.
int millisLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

enum class Readiness { kReady, kTimedOut, kFailed };

// Waits until the socket can be read (or written, or a connect finished).
Readiness waitFor(int fd, bool for_write, Clock::time_point deadline) {
  // The timeout is computed anew on each pass, so a signal that interrupts poll does not lengthen
  // the whole wait.
  while (true) {
    pollfd p{.fd = fd, .events = static_cast<short>(for_write ? POLLOUT : POLLIN), .revents = 0};
    const int rc = ::poll(&p, 1, millisLeft(deadline));
    // POLLERR and POLLHUP count as ready, so the following send, recv or SO_ERROR query can tell
    // the cause. POLLNVAL means that the descriptor is not open.
    if (rc > 0) return (p.revents & POLLNVAL) != 0 ? Readiness::kFailed : Readiness::kReady;
    if (rc == 0) {
      // A timeout clamped to INT_MAX can run out before the deadline does, so the clock decides.
      if (Clock::now() >= deadline) return Readiness::kTimedOut;
      continue;
    }
    if (errno == EINTR) continue;
    return Readiness::kFailed;
  }
}

// Holds an address of either family; `length` is the size of the family's own structure, which
// connect needs.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

Address loopback(int family, uint16_t port) {
  Address a;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

Result<std::vector<Address>> resolve(const std::string& host, uint16_t port) {
  if (isLocalhostName(host)) return std::vector<Address>{loopback(AF_INET, port), loopback(AF_INET6, port)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list one address several times, once per type, and Dial
  // would repeat the attempt.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr) {
    return Fail("Could not resolve host: " + host);
  }
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

// The addresses share one deadline. A refused or unreachable address moves on to the next, but a
// timeout ends the call, since nothing is left for the others. The reported time includes name
// resolution.
Result<TcpConnection> TcpConnection::Dial(const std::string& host, uint16_t port, Clock::time_point deadline) {
  const auto start = Clock::now();
  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  auto elapsed = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  for (const Address& address : *addresses) {
    const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) continue;
    // From here `conn` owns the descriptor, so every `continue` and failing return below closes
    // it.
    TcpConnection conn(static_cast<std::uintptr_t>(fd));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return conn;
    // A non-blocking connect normally reports EINPROGRESS. After EINTR the attempt also goes on in
    // the background, so both are waited for.
    if (errno != EINPROGRESS && errno != EINTR) continue;
    const Readiness ready = waitFor(fd, /*for_write=*/true, deadline);
    if (ready == Readiness::kTimedOut) {
      return Fail("Connection timed out after " + elapsed() + " milliseconds");
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Becoming writable only says that the attempt ended; SO_ERROR tells how, with 0 for connected
    // and for example ECONNREFUSED for a refusal.
    if (ready == Readiness::kReady && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      return conn;
    }
  }
  return Fail("Failed to connect to " + host + " port " + std::to_string(port) + " after " + elapsed() +
              " ms: Couldn't connect to server");
}

// The source is left with kNoSocket, so its destructor does not close the descriptor that now
// belongs here.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, kNoSocket)), last_failure_(std::move(other.last_failure_)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  // Without this check, self-assignment would close the very socket it should keep.
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, kNoSocket);
    last_failure_ = std::move(other.last_failure_);
  }
  return *this;
}

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::close() {
  if (socket_ != kNoSocket) ::close(fdOf(socket_));
  // Descriptor numbers are reused, so a second close of the old number could hit an unrelated
  // file.
  socket_ = kNoSocket;
}

// Needs non-empty data: a send that returns 0 is reported as kFailed with "nothing sent". `moved`
// may be less than the size offered, and the caller sends the rest.
TcpConnection::Step TcpConnection::TrySend(std::span<const uint8_t> data, std::size_t& moved) {
  moved = 0;
  while (true) {
    const ssize_t n = ::send(fdOf(socket_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      moved = static_cast<std::size_t>(n);
      return Step::kDone;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWouldBlock;
    last_failure_ = std::string("Send failure: ") + (n < 0 ? std::strerror(errno) : "nothing sent");
    return Step::kFailed;
  }
}

// Needs a non-empty buffer, because a zero-length recv returns 0 and would look like the peer's
// end.
TcpConnection::Step TcpConnection::TryReceive(std::span<uint8_t> out, std::size_t& moved) {
  moved = 0;
  while (true) {
    const ssize_t n = ::recv(fdOf(socket_), out.data(), out.size(), 0);
    if (n > 0) {
      moved = static_cast<std::size_t>(n);
      return Step::kDone;
    }
    if (n == 0) return Step::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWouldBlock;
    last_failure_ = std::string("Recv failure: ") + std::strerror(errno);
    return Step::kFailed;
  }
}

// Repeats TrySend on what remains: if 4 of 10 bytes are taken, the next pass offers 6. When it
// fails, earlier bytes may already be on their way. The deadline is consulted only when the socket
// would block.
Status TcpConnection::WriteAll(std::span<const uint8_t> data, Clock::time_point deadline) {
  while (!data.empty()) {
    std::size_t moved = 0;
    switch (TrySend(data, moved)) {
      case Step::kDone:
        data = data.subspan(moved);
        continue;
      case Step::kWouldBlock:
        // A failed wait loops as well, so that the next send reports the actual error.
        if (waitFor(fdOf(socket_), /*for_write=*/true, deadline) == Readiness::kTimedOut) return Fail("timed out");
        continue;
      case Step::kEnd:
      case Step::kFailed:
        break;
    }
    return Fail(last_failure_);
  }
  return {};
}

Result<std::size_t> TcpConnection::ReadSome(std::span<uint8_t> buffer, Clock::time_point deadline) {
  while (true) {
    std::size_t moved = 0;
    switch (TryReceive(buffer, moved)) {
      case Step::kDone:
        return moved;
      case Step::kEnd:
        return 0;
      case Step::kWouldBlock:
        if (waitFor(fdOf(socket_), /*for_write=*/false, deadline) == Readiness::kTimedOut) return Fail("timed out");
        continue;  // a failed socket shows its error on the next recv
      case Step::kFailed:
        break;
    }
    return Fail(last_failure_);
  }
}

bool TcpConnection::Readable() const {
  // poll skips negative descriptors and would report nothing, so a connection without a socket is
  // answered here: true, which IdleBroken passes on as unusable.
  if (socket_ == kNoSocket) return true;
  pollfd p{.fd = fdOf(socket_), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

// True does not promise success: a failed wait also returns true, and the caller's next TrySend or
// TryReceive gives the cause.
bool TcpConnection::Wait(bool for_send, Clock::time_point deadline) const {
  return waitFor(fdOf(socket_), for_send, deadline) != Readiness::kTimedOut;
}

// Readable while idle: the peer's end of stream, a reset, or stray bytes.
bool TcpConnection::IdleBroken() const { return Readable(); }

}  // namespace kovra::agent::http

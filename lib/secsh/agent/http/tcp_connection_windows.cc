// Winsock implementation of TcpConnection: non-blocking sockets that
// children do not inherit, waits through select() against the deadline.
#include "secsh/agent/http/tcp_connection.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding/ascii.h"

namespace kovra::agent::http {

namespace {

using Clock = TcpConnection::Clock;

// Winsock calls fail before WSAStartup, so Dial runs this ahead of resolve. The function-local
// static makes it happen once, even when several threads dial at the same time.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// The system's text of a Winsock code, without the trailing line break.
std::string winsockText(int code) {
  char buf[512] = {};
  // IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are passed for
  // them. The result is the text's length, or 0 when the system has no text for the code.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // Also strips the final period and spaces, so "Access is denied.\r\n" becomes "Access is denied"
  // and fits into a longer message.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// Only a whole last label counts: "Db.LocalHost." matches once lowered and freed of its dot,
// "notlocalhost" does not.
bool isLocalhostName(std::string_view host) {
  std::string lower = encoding::AsciiLower(host);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

// Rounds up so that a fraction of a millisecond still waits, and gives 0 for a past deadline. The
// cap is 2147483 ms, about 35 minutes; waitFor covers a longer deadline in several rounds.
long millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<long>(std::clamp<long long>(left, 0, INT_MAX / 1000));
}

enum class Readiness { kReady, kTimedOut, kFailed };

// Waits until the socket can be read (or written, or a connect finished).
Readiness waitFor(SOCKET s, bool for_write, Clock::time_point deadline) {
  while (true) {
    // select overwrites the sets it is given, so they are filled again on every pass.
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    // Winsock reports a failed non-blocking connect in the exception set and not in the write set;
    // without it a refused connect would look like a timeout.
    FD_SET(s, &failed);
    const long ms = millisLeft(deadline);
    // Splits the milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument, so 0 will do.
    const int rc = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
    // A socket in both sets counts as ready, and the caller's next call finds any error.
    if (rc > 0) return FD_ISSET(s, &failed) && !FD_ISSET(s, &ready) ? Readiness::kFailed : Readiness::kReady;
    if (rc == 0) {
      // select may return after a capped round, so only the clock decides that time is up.
      if (Clock::now() >= deadline) return Readiness::kTimedOut;
      continue;
    }
    if (WSAGetLastError() == WSAEINTR) continue;
    return Readiness::kFailed;
  }
}

// An address of either family with its real size, kept as int because Winsock's connect takes an
// int.
struct Address {
  sockaddr_storage storage{};
  int length = 0;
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
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr) {
    return Fail("Could not resolve host: " + host);
  }
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Keeps the memcpy below within the fixed storage; an oversized entry is passed over.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = static_cast<int>(ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

// Tries the resolved addresses one after another under a single deadline. An error on one leads to
// the next, a timeout ends the whole call, and the first connected socket is moved into the
// result.
Result<TcpConnection> TcpConnection::Dial(const std::string& host, uint16_t port, Clock::time_point deadline) {
  startWinsock();
  const auto start = Clock::now();
  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  auto elapsed = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  for (const Address& address : *addresses) {
    const int family = address.storage.ss_family;
    // WSASocketW sets only the flags it is given, so the overlapped attribute that plain socket()
    // adds by default is named here.
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    // Ownership passes to `conn` at once, so the `continue` statements below close the socket.
    TcpConnection conn(static_cast<std::uintptr_t>(s));
    u_long non_blocking = 1;
    // A blocking socket would let connect, send and recv run past the deadline, so an address
    // whose socket stays blocking is skipped.
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) continue;
    BOOL no_delay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
    BOOL keep_alive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&keep_alive), sizeof keep_alive);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return conn;
    // For a non-blocking connect this code means "in progress"; any other is a final failure of
    // this address.
    if (WSAGetLastError() != WSAEWOULDBLOCK) continue;
    const Readiness ready = waitFor(s, /*for_write=*/true, deadline);
    if (ready == Readiness::kTimedOut) {
      return Fail("Connection timed out after " + elapsed() + " milliseconds");
    }
    int err = 0;
    int len = sizeof err;
    // Readiness alone does not prove a connection; SO_ERROR must also be 0.
    if (ready == Readiness::kReady && getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 &&
        err == 0) {
      return conn;
    }
  }
  return Fail("Failed to connect to " + host + " port " + std::to_string(port) + " after " + elapsed() +
              " ms: Couldn't connect to server");
}

// Taking the handle out of `other` leaves one owner, so the socket is closed once.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, INVALID_SOCKET)), last_failure_(std::move(other.last_failure_)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed first, since overwriting its handle would leak it.
    close();
    socket_ = std::exchange(other.socket_, INVALID_SOCKET);
  }
  return *this;
}

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::close() {
  if (socket_ != INVALID_SOCKET) closesocket(static_cast<SOCKET>(socket_));
  socket_ = INVALID_SOCKET;
}

// Runs its own send loop and returns the error text directly, without touching last_failure_. On
// failure part of `data` may already have been sent.
Status TcpConnection::WriteAll(std::span<const uint8_t> data, Clock::time_point deadline) {
  const SOCKET s = static_cast<SOCKET>(socket_);
  while (!data.empty()) {
    // send takes an int length, so a piece is at most 1 MiB; 3 MiB need at least three calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 20));
    const int n = send(s, reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    const int err = WSAGetLastError();
    if (n < 0 && err == WSAEWOULDBLOCK) {
      const Readiness ready = waitFor(s, /*for_write=*/true, deadline);
      if (ready == Readiness::kTimedOut) return Fail("timed out");
      if (ready == Readiness::kReady) continue;
    }
    return Fail("Send failure: " + winsockText(err));
  }
  return {};
}

Result<std::size_t> TcpConnection::ReadSome(std::span<uint8_t> buffer, Clock::time_point deadline) {
  const SOCKET s = static_cast<SOCKET>(socket_);
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  while (true) {
    const int n = recv(s, reinterpret_cast<char*>(buffer.data()), want, 0);
    // Zero goes to the caller as the peer's end of stream, so `buffer` must not be empty: a
    // zero-length recv could return 0 too.
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      const Readiness ready = waitFor(s, /*for_write=*/false, deadline);
      if (ready == Readiness::kTimedOut) return Fail("timed out");
      continue;  // a failed socket shows its error on the next recv
    }
    // Both codes get one fixed text, independent of the system's language.
    if (err == WSAECONNRESET || err == WSAECONNABORTED) return Fail("Recv failure: Connection reset by peer");
    return Fail("Recv failure: " + winsockText(err));
  }
}

// Makes one send of at most 1 MiB, so even a kDone may cover only part of `data`; the caller
// advances by `moved`. `data` must not be empty, since only a positive count is kDone.
TcpConnection::Step TcpConnection::TrySend(std::span<const uint8_t> data, std::size_t& moved) {
  moved = 0;
  const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 20));
  const int n = send(static_cast<SOCKET>(socket_), reinterpret_cast<const char*>(data.data()), chunk, 0);
  if (n > 0) {
    moved = static_cast<std::size_t>(n);
    return Step::kDone;
  }
  const int err = WSAGetLastError();
  if (n < 0 && err == WSAEWOULDBLOCK) return Step::kWouldBlock;
  last_failure_ = "Send failure: " + winsockText(err);
  return Step::kFailed;
}

// `moved` stays 0 unless the step is kDone. A buffer larger than INT_MAX is filled only up to that
// size, the most recv can be asked for.
TcpConnection::Step TcpConnection::TryReceive(std::span<uint8_t> out, std::size_t& moved) {
  moved = 0;
  const int want = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
  const int n = recv(static_cast<SOCKET>(socket_), reinterpret_cast<char*>(out.data()), want, 0);
  if (n > 0) {
    moved = static_cast<std::size_t>(n);
    return Step::kDone;
  }
  if (n == 0) return Step::kEnd;
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return Step::kWouldBlock;
  last_failure_ = err == WSAECONNRESET || err == WSAECONNABORTED ? "Recv failure: Connection reset by peer"
                                                                 : "Recv failure: " + winsockText(err);
  return Step::kFailed;
}

// Both questions come down to whether a recv would return at once, so they share one select.
bool TcpConnection::Readable() const { return IdleBroken(); }

bool TcpConnection::Wait(bool for_send, Clock::time_point deadline) const {
  // Only a timeout gives false; after a failed wait the caller goes on to its next step, which
  // meets the error.
  return waitFor(static_cast<SOCKET>(socket_), for_send, deadline) != Readiness::kTimedOut;
}

bool TcpConnection::IdleBroken() const {
  if (socket_ == INVALID_SOCKET) return true;
  const SOCKET s = static_cast<SOCKET>(socket_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  // A zero timeout makes select look and return without waiting.
  timeval now{0, 0};
  // Readable while idle: the peer's end of stream, a reset, or stray bytes.
  return select(0, &readable, nullptr, nullptr, &now) != 0;
}

}  // namespace kovra::agent::http

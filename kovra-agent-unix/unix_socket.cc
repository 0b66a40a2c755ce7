/*
 * Implements a listener whose blocking accept can be interrupted, a registry of live connection
 * sockets, and a read with a deadline. Accept and WaitClosed both poll a wake pipe that Close
 * writes to, next to an atomic flag. Connection threads are woken differently: SocketSet shuts
 * their sockets down, which ends a pending ReadSomeUntil.
 */
#include "kovra-agent-unix/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errno_error.h"

namespace kovra::agentunix {

using platform::ErrnoError;

const Error& ErrListenerClosed() {
  static const Error err = Error::New("use of closed network connection");
  return err;
}

UnixListener::UnixListener(std::string path, Fd fd, Fd wake_read, Fd wake_write)
    : path_(std::move(path)), fd_(std::move(fd)), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {}

// Does not unlink the socket file; whoever chose the path removes it.
UnixListener::~UnixListener() = default;

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero that the cleared struct supplies: with Linux's 108-byte
  // sun_path, 107 bytes is the longest path accepted.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Fail("listen unix " + path + ": invalid socket path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail("listen unix " + path, ErrnoError(errno));
  // The mask belongs to the whole process, so it is changed around bind alone. On Linux the socket
  // file gets 0777 & ~077 = 0700.
  const mode_t previous = ::umask(077);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // Saved at once, before another call can overwrite errno.
  const int bind_errno = errno;
  ::umask(previous);
  if (rc != 0) return Fail("listen unix " + path, ErrnoError(bind_errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail("listen unix " + path, ErrnoError(errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("listen unix " + path, ErrnoError(errno));
  return std::unique_ptr<UnixListener>(new UnixListener(path, std::move(fd), Fd(wake[0]), Fd(wake[1])));
}

Result<Fd> UnixListener::Accept() {
  for (;;) {
    if (closed_.load()) return Fail(ErrListenerClosed());
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("accept", ErrnoError(errno));
    }
    // Checked before accepting, so Close wins over a connection that is already waiting.
    if (fds[1].revents != 0 || closed_.load()) return Fail(ErrListenerClosed());
    // Accepted sockets do not inherit O_NONBLOCK: connection threads block.
    const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return Fd(conn);
    // The listening socket is non-blocking because a client may vanish between poll and accept4;
    // EAGAIN then leads back to poll, where Close can still wake the thread.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail("accept", ErrnoError(errno));
  }
}

void UnixListener::Close() {
  // The flag is set before the write, so a woken thread sees it. The byte is never read, which
  // keeps the pipe readable for every later or concurrent waiter.
  if (closed_.exchange(true)) return;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
}

bool UnixListener::WaitClosed(std::chrono::milliseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (!closed_.load()) {
    // Recomputed on each pass, so an interrupted poll does not lengthen the pause.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{wake_read_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) break;
  }
  return true;
}

uint64_t SocketSet::Add(int fd) {
  std::lock_guard lock(mu_);
  // Flag and map share the mutex, so a socket added during a shutdown is caught either here or by
  // the loop in ShutdownAll. It is recorded either way, and Remove works as usual.
  if (shut_down_) ShutdownSocket(fd);
  const uint64_t id = next_++;
  fds_[id] = fd;
  return id;
}

void SocketSet::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  fds_.erase(id);
}

void SocketSet::ShutdownAll() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  for (const auto& [id, fd] : fds_) ShutdownSocket(fd);
}

void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("i/o timeout");
  return err;
}

Result<size_t> ReadSomeUntil(int fd, std::span<uint8_t> out,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left becomes 1, not a zero timeout that would spin. A passed deadline
      // fails even when data is waiting.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(ErrDeadlineExceeded());
      // Keeps the value within poll's int, at about 12 days per wait; a longer deadline just takes
      // more passes.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail("read", ErrnoError(errno));
    }
    if (ready == 0) continue;  // the deadline check above ends it
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail("read", ErrnoError(errno));
  }
}

}  // namespace kovra::agentunix

/*
 * Connects to a UNIX stream socket and moves bytes over it, from standard input and out to
 * standard output and error, turning errno values into error results. A proxy connection starts in
 * Dial, which hands back a blocking socket. Standard input is paired with a private pipe, so that
 * a stop request and arriving data wake the same poll. The writes to standard output and error
 * share one loop and count on SIGPIPE having been ignored beforehand.
 */
#include "kovra-nc/unix_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/errno_error.h"

namespace kovra::nc {
namespace {

std::string reason(int err) { return platform::ErrnoError(err).Message(); }

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Waits until `fd` can take more bytes (for descriptors left non-blocking
// by whoever started us).
void waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Repeats write on the part that was not taken: of 10 bytes with 4 accepted, 6 go into the next
// round. Empty data succeeds without a system call. After a failure the earlier bytes are already
// out.
Status writeAllFd(int fd, std::span<const uint8_t> data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitWritable(fd);
        continue;
      }
      return Fail("write " + what + ": " + reason(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<ProxySocket> ProxySocket::Dial(const std::string& path, std::chrono::milliseconds timeout) {
  const auto dial_error = [&](int err) { return Error::New("dial unix " + path + ": connect: " + reason(err)); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes; with the
  // 108-byte sun_path of Linux, 107 characters is the longest that fits.
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(dial_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(dial_error(errno));
  // From here the object owns the descriptor, so the error returns below close it.
  ProxySocket sock(fd, path);

  // Non-blocking, so that a proxy whose backlog is full cannot hold us past
  // the deadline: EAGAIN is retried, EINPROGRESS waited for.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (left.count() <= 0) return Fail("dial unix " + path + ": i/o timeout");
      // Sleeps at most 10 ms between attempts and not past the deadline: with 3 ms left it sleeps
      // 3 ms.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
      continue;
    }
    if (err != EINPROGRESS) return std::unexpected(dial_error(err));
    pollfd p{fd, POLLOUT, 0};
    // A negative timeout would make poll wait without limit, so time already used up counts as 0.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r == 0) return Fail("dial unix " + path + ": i/o timeout");
    // Writability tells that the connection attempt ended, not that it succeeded; SO_ERROR holds
    // its outcome.
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (r < 0) {
      so_error = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      so_error = errno;
    }
    if (so_error != 0) return std::unexpected(dial_error(so_error));
    break;
  }
  // Read and Write below do not handle EAGAIN, so the socket must be blocking again before it is
  // handed out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(dial_error(errno));
  return sock;
}

// Leaves -1 behind, so the moved-from object's destructor closes nothing.
ProxySocket::ProxySocket(ProxySocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ProxySocket& ProxySocket::operator=(ProxySocket&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ProxySocket::~ProxySocket() { closeFd(fd_); }

Result<size_t> ProxySocket::Read(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail("read unix " + path_ + ": " + reason(errno));
  }
}

Status ProxySocket::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write unix " + path_ + ": " + reason(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

void ProxySocket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Result<StandardInput> StandardInput::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + reason(errno));
  return StandardInput(fds[0], fds[1]);
}

StandardInput::StandardInput(StandardInput&& other) noexcept
    : wake_read_(std::exchange(other.wake_read_, -1)), wake_write_(std::exchange(other.wake_write_, -1)) {}

StandardInput::~StandardInput() {
  closeFd(wake_read_);
  closeFd(wake_write_);
}

Result<size_t> StandardInput::Read(std::span<uint8_t> out) {
  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("read /dev/stdin: " + reason(errno));
    }
    // Checked before standard input, so a stop wins when both are ready. The byte is left in the
    // pipe, which keeps it readable and makes later calls return 0 too.
    if (p[1].revents != 0) return 0;
    if (p[0].revents & POLLNVAL) return 0;  // no standard input at all
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail("read /dev/stdin: " + reason(errno));
  }
}

void StandardInput::Stop() {
  const char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
}

Status WriteStdout(std::span<const uint8_t> data) { return writeAllFd(STDOUT_FILENO, data, "/dev/stdout"); }

Status WriteStderr(std::span<const uint8_t> data) { return writeAllFd(STDERR_FILENO, data, "/dev/stderr"); }

Status WriteStderr(std::string_view text) {
  return WriteStderr(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// write has no per-call flag like the MSG_NOSIGNAL used for the socket, so this process-wide
// setting must be in place before output goes to a pipe that may close.
void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kovra::nc

/*
 * Wraps the system's write, read and poll calls so that an interrupted call is repeated and other
 * failures come back as an Error naming the operation.
 */
#include "platform/fd_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/errno_error.h"

namespace kovra::platform {

Status WriteAll(int fd, std::span<const uint8_t> data) {
  // Tries send first, since write has no MSG_NOSIGNAL. ENOTSOCK means nothing was written, so the
  // same data goes through write from then on.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write", ErrnoError(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail("read", ErrnoError(errno));
  }
}

Result<bool> WaitReadable(int fd, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps repeated interruptions from stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A passed deadline becomes 0, a check without waiting; a negative value would wait forever.
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return Fail("poll", ErrnoError(errno));
  }
}

}  // namespace kovra::platform

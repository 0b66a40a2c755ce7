// UNIX-domain stream sockets of the daemon: private listening sockets and
// whole-buffer reads and writes on connections. Each Fd owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/error.h"

namespace kovra::agentunix {

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// Removes whatever is at `path` (errors ignored), then listens there with the
// file-creation mask set to 077 for the bind, so the socket file is private
// whatever the caller's mask is. The previous mask is restored.
Result<Fd> ListenUnix(const std::string& path);

// Accepts one connection; EINTR and ECONNABORTED are retried.
Result<Fd> Accept(int listen_fd);

// Writes all of `data`, repeating short writes. SIGPIPE is not raised.
Status WriteAll(int fd, std::span<const uint8_t> data);

// One read(2) call, EINTR retried: the byte count, 0 at the end of the stream.
Result<size_t> ReadSome(int fd, std::span<uint8_t> out);

// The text of an errno value, e.g. "connection reset by peer".
Error ErrnoError(int err);

}  // namespace kovra::agentunix

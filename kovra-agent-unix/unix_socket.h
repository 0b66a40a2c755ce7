// UNIX-domain stream sockets of the daemon (its platform file): private
// listening sockets whose blocking accept another thread can end, and the
// set of connection sockets that a shutdown wakes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "errors/error.h"
#include "platform/fd.h"

namespace kovra::agentunix {

using platform::Fd;

// "use of closed network connection": Accept after (or woken by) Close.
const Error& ErrListenerClosed();

// A listening socket. Accept blocks on one thread; Close may be called from
// any thread and wakes it. Owns the listening descriptor.
class UnixListener {
 public:
  // Removes whatever is at `path` (errors ignored), then listens there with
  // the file-creation mask set to 077 for the bind, so the socket file is
  // private whatever the caller's mask is. The previous mask is restored.
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // The next connection; EINTR and ECONNABORTED are retried.
  // ErrListenerClosed() once Close was called.
  Result<Fd> Accept();
  // Ends every Accept, now and later. Idempotent.
  void Close();
  // Waits `pause` unless Close comes first; true when closed.
  bool WaitClosed(std::chrono::milliseconds pause);
  const std::string& Path() const { return path_; }

 private:
  UnixListener(std::string path, Fd fd, Fd wake_read, Fd wake_write);

  const std::string path_;
  Fd fd_;
  Fd wake_read_;
  Fd wake_write_;
  std::atomic<bool> closed_{false};
};

// Sockets that connection threads are blocked on. ShutdownAll shuts every
// one down for reading and writing, which wakes its thread; a socket added
// after that is shut down at once. A thread removes its socket before
// closing it, so a descriptor number is never shut down after reuse.
class SocketSet {
 public:
  uint64_t Add(int fd);
  void Remove(uint64_t id);
  void ShutdownAll();

 private:
  std::mutex mu_;
  std::map<uint64_t, int> fds_;
  uint64_t next_ = 1;
  bool shut_down_ = false;
};

// shutdown(2) for reading and writing; errors are ignored.
void ShutdownSocket(int fd);

// "i/o timeout": a read that passed its deadline.
const Error& ErrDeadlineExceeded();

// One read(2) from a blocking socket that waits at most until `deadline`
// (for ever when nullopt): the byte count, 0 at the end of the stream.
Result<size_t> ReadSomeUntil(int fd, std::span<uint8_t> out,
                             std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace kovra::agentunix

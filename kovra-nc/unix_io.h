// The POSIX side of kovra-nc: the UNIX stream socket to the agent proxy,
// standard input that another thread can stop reading, and whole writes to
// standard output and standard error. Nothing else in the program calls the
// system directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::nc {

// A connected UNIX stream socket. Owns its descriptor.
class ProxySocket {
 public:
  // Connects to the socket at `path`, giving up after `timeout`. Errors read
  // "dial unix <path>: connect: <reason>" or "dial unix <path>: i/o timeout".
  static Result<ProxySocket> Dial(const std::string& path, std::chrono::milliseconds timeout);

  ProxySocket(ProxySocket&& other) noexcept;
  ProxySocket& operator=(ProxySocket&& other) noexcept;
  ProxySocket(const ProxySocket&) = delete;
  ProxySocket& operator=(const ProxySocket&) = delete;
  ~ProxySocket();

  // One read: the byte count, 0 at the end of the stream.
  Result<size_t> Read(std::span<uint8_t> out);
  // Writes all of `data`; a closed peer is an error, not a signal.
  Status Write(std::span<const uint8_t> data);
  // Shuts both directions down: a read or write blocked in another thread
  // returns. The descriptor stays open until the object goes away.
  void Shutdown();

 private:
  ProxySocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Standard input, read by one thread and stoppable from another.
class StandardInput {
 public:
  static Result<StandardInput> Open();
  StandardInput(StandardInput&& other) noexcept;
  StandardInput& operator=(StandardInput&&) = delete;
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;
  ~StandardInput();

  // One read: the byte count, 0 at the end of input or after Stop().
  Result<size_t> Read(std::span<uint8_t> out);
  // Makes a waiting or later Read return 0.
  void Stop();

 private:
  StandardInput(int wake_read, int wake_write) : wake_read_(wake_read), wake_write_(wake_write) {}
  int wake_read_ = -1;
  int wake_write_ = -1;
};

// Whole writes to standard output ("write /dev/stdout: <reason>") and
// standard error.
Status WriteStdout(std::span<const uint8_t> data);
Status WriteStderr(std::span<const uint8_t> data);
Status WriteStderr(std::string_view text);

// A write to a closed pipe or socket fails with an error instead of ending
// the process.
void IgnoreBrokenPipe();

}  // namespace kovra::nc

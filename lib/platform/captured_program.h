// Running a helper program for what it prints: the program starts with an
// empty standard input and a discarded standard error, and this process
// reads its standard output through a pipe, waiting at most a given time
// for each piece. One interface, a POSIX backend (posix_spawn, poll) and a
// Windows backend (CreateProcessW, an overlapped pipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"

namespace kovra::platform {

// A started program. Ownership: owns the program (its process handle on
// Windows) and the read end of its output pipe; a program that is still
// running when this is destroyed is killed and reaped.
class CapturedProgram {
 public:
  // argv[0] is the program: a path, or a name looked up in PATH. Fails with
  // the system's text ("no such file or directory" on POSIX, "the system
  // cannot find the file specified" on Windows).
  static Result<CapturedProgram> Start(const std::vector<std::string>& argv);

  CapturedProgram(CapturedProgram&&) noexcept;
  CapturedProgram& operator=(CapturedProgram&&) noexcept;
  ~CapturedProgram();

  // Waits at most `timeout` for output: the byte count read into `out` (0 at
  // the end of the output), or nullopt when the time ran out first.
  Result<std::optional<size_t>> ReadOutput(std::span<uint8_t> out, std::chrono::milliseconds timeout);

  // Ends the program at once; Wait still collects it.
  void Kill();

  // Waits for the end and judges it: success for exit status 0, else
  // "exit status N" (or, on POSIX, "signal: <name>").
  Status Wait();

 private:
  struct State;
  explicit CapturedProgram(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace kovra::platform

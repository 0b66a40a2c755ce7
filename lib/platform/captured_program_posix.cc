/*
 * Runs the helper through the process and descriptor functions: Start spawns it with its output
 * captured, ReadOutput polls the pipe before reading it, and Wait closes the pipe and collects the
 * exit. The waited flag ties Kill, Wait and the destructor together, so that the program is
 * collected once.
 */
#include "platform/captured_program.h"

#include "platform/fd_io.h"
#include "platform/process.h"

namespace kovra::platform {

struct CapturedProgram::State {
  Process process;
  bool waited = false;
};

CapturedProgram::CapturedProgram(std::unique_ptr<State> state) : state_(std::move(state)) {}
CapturedProgram::CapturedProgram(CapturedProgram&&) noexcept = default;
CapturedProgram& CapturedProgram::operator=(CapturedProgram&&) noexcept = default;

CapturedProgram::~CapturedProgram() {
  // A moved-from object has a null state_ and nothing to end.
  if (state_ && !state_->waited) {
    Kill();
    (void)Wait();
  }
}

Result<CapturedProgram> CapturedProgram::Start(const std::vector<std::string>& argv) {
  auto process = Spawn({.argv = argv, .capture_output = true});
  if (!process) return std::unexpected(process.error());
  auto state = std::make_unique<State>();
  state->process = std::move(*process);
  return CapturedProgram(std::move(state));
}

Result<std::optional<size_t>> CapturedProgram::ReadOutput(std::span<uint8_t> out,
                                                          std::chrono::milliseconds timeout) {
  auto ready = WaitReadable(state_->process.output.get(), timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::nullopt;
  auto n = ReadSome(state_->process.output.get(), out);
  if (!n) return std::unexpected(n.error());
  return *n;
}

void CapturedProgram::Kill() {
  // After collection the system may give the pid to another process, which must not be hit.
  if (!state_->waited) platform::Kill(state_->process.pid);
}

Status CapturedProgram::Wait() {
  if (state_->waited) return Fail("program already collected");
  // Closing the read end first frees a program blocked on a full pipe: its write fails instead of
  // stalling the wait.
  state_->process.output.Reset();
  state_->waited = true;
  return WaitForExit(state_->process.pid);
}

}  // namespace kovra::platform

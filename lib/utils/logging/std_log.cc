/*
 * Writes dated log lines to one process-wide output: standard error, a sink, or nowhere. Print
 * formats the line and delivers it under the output's mutex, so lines from several threads do not
 * mix. A capture swaps in its own sink and puts the earlier output back when destroyed, so nested
 * captures must end in reverse order.
 */
#include "utils/logging/std_log.h"

#include <ctime>
#include <memory>
#include <mutex>

#include "platform/local_time.h"
#include "platform/std_streams.h"

namespace kovra::stdlog {
namespace {

enum class Mode { kStderr, kDiscard, kSink };

struct Output {
  std::mutex mu;  // guards the fields and serialises writes
  Mode mode = Mode::kStderr;
  Sink sink;
};

Output& getOutput() {
  static Output* output = new Output;  // never destroyed: usable at exit
  return *output;
}

}  // namespace

void SetOutputStderr() {
  Output& o = getOutput();
  std::lock_guard lock(o.mu);
  o.mode = Mode::kStderr;
  o.sink = nullptr;
}

void Discard() {
  Output& o = getOutput();
  std::lock_guard lock(o.mu);
  o.mode = Mode::kDiscard;
  o.sink = nullptr;
}

void SetSink(Sink sink) {
  Output& o = getOutput();
  std::lock_guard lock(o.mu);
  // An empty sink means discard, so kSink mode always has something to call. The test must come
  // before the move.
  o.mode = sink ? Mode::kSink : Mode::kDiscard;
  o.sink = std::move(sink);
}

bool Enabled() {
  Output& o = getOutput();
  std::lock_guard lock(o.mu);
  return o.mode != Mode::kDiscard;
}

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  // If the local time is not available, the zeroed fields print as "1900/01/00 00:00:00".
  const std::tm tm = platform::LocalTime(now).value_or(std::tm{});
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(message);
  // Each line ends in a newline, but one already there is not doubled.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  // Saves the formatting when output is off. The mode can change before the lock below, so the
  // switch checks it again.
  if (!Enabled()) return;
  std::string line = FormatLine(message);
  Output& o = getOutput();
  std::lock_guard lock(o.mu);
  switch (o.mode) {
    case Mode::kStderr:
      platform::WriteStandardError(line);
      break;
    case Mode::kSink:
      // Called with mu held, so a sink must not print or change the output itself: it would
      // deadlock.
      o.sink(line);
      break;
    case Mode::kDiscard:
      break;
  }
}

struct CaptureForTesting::State {
  mutable std::mutex mu;
  std::string text;
};

struct CaptureForTesting::Saved {
  Mode mode;
  Sink sink;
};

CaptureForTesting::CaptureForTesting() : state_(std::make_shared<State>()) {
  Output& o = getOutput();
  std::lock_guard lock(o.mu);
  saved_ = std::make_unique<Saved>(Saved{o.mode, o.sink});
  o.mode = Mode::kSink;
  // The sink shares ownership of the text, so a copy of it stays valid after the capture is gone.
  o.sink = [state = state_](std::string_view line) {
    std::lock_guard l(state->mu);
    state->text.append(line);
  };
}

CaptureForTesting::~CaptureForTesting() {
  Output& o = getOutput();
  std::lock_guard lock(o.mu);
  o.mode = saved_->mode;
  o.sink = std::move(saved_->sink);
}

std::string CaptureForTesting::Text() const {
  std::lock_guard l(state_->mu);
  return state_->text;
}

}  // namespace kovra::stdlog

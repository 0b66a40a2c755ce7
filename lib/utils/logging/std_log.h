// The standard log: plain trace lines on standard error, each prefixed with
// the local date and time ("2024/01/31 13:45:07 ") and ended with a line
// feed when the message has none. Every line is written whole, so lines of
// different threads never mix.
//
// The log is on (standard error) by default; a program that only logs in
// debug mode calls Discard() at start unless -d was given.
//
//   kovra::stdlog::Printf("{} started\n", "Kovra SSH Agent");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kovra::stdlog {

// Receives each finished line, prefix and line feed included.
using Sink = std::function<void(std::string_view line)>;

// Writes to standard error (the default).
void SetOutputStderr();
// Throws every message away, without formatting it.
void Discard();
// Sends each line to `sink` instead of standard error.
void SetSink(Sink sink);
// Whether messages are written anywhere.
bool Enabled();

// Logs one message.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled()) return;
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// The line as the log writes it: prefix, message, line feed when missing.
std::string FormatLine(std::string_view message);

// For tests: collects the log's lines while it lives, then restores the
// previous output.
class CaptureForTesting {
 public:
  CaptureForTesting();
  ~CaptureForTesting();
  CaptureForTesting(const CaptureForTesting&) = delete;
  CaptureForTesting& operator=(const CaptureForTesting&) = delete;

  std::string Text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace kovra::stdlog

/*
 * Filters, formats and hands out error lines. Emit copies the settings from one process-wide state
 * under its mutex, builds the line, then passes it to the standard log and the event logger with
 * the mutex released. The state is loaded from the environment on first use and can be reloaded or
 * changed by the setters. A fatal message takes the same path before Exit ends the process.
 */
#include "utils/logging/logger.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "rsyslog/event_log.h"
#include "utils/logging/std_log.h"

namespace kovra::logging {
namespace {

struct State {
  std::mutex mu;
  Level threshold = Level::kInfo;
  int trace = 0;
  bool log_to_stdout = true;
  std::string service_name;

  State() { Load(); }

  void Load() {
    std::lock_guard lock(mu);
    // Back to the default first, so a reload with the variable unset or unknown gives INFO. The
    // trace level has no such reset and keeps its value.
    threshold = Level::kInfo;
    if (const char* v = std::getenv("SSH_LOG_LEVEL")) ApplyName(v);
    if (const char* v = std::getenv("SSH_TRACE")) {
      std::string_view s(v);
      int n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The whole text must be a number: "7" is taken, "7x" is not.
      if (ec == std::errc() && end == s.data() + s.size()) trace = n;
    }
  }

  // Caller holds mu.
  void ApplyName(std::string_view name) {
    // Names match exactly; other text, such as "debug", leaves the threshold as it was.
    if (name == "DEBUG") threshold = Level::kDebug;
    else if (name == "INFO") threshold = Level::kInfo;
    else if (name == "WARNING") threshold = Level::kWarning;
    else if (name == "ERROR") threshold = Level::kError;
  }
};

State& getState() {
  static State* state = new State;  // never destroyed: usable at exit
  return *state;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Atomic, so the hook can be set and read on different threads without the state's mutex.
std::atomic<void (*)()>& fatalExitHook() {
  static std::atomic<void (*)()> hook{nullptr};
  return hook;
}

}  // namespace

void SetFatalExitHook(void (*hook)()) { fatalExitHook().store(hook); }

void SetLoggingLevel(std::string_view level_name) {
  State& s = getState();
  std::lock_guard lock(s.mu);
  s.ApplyName(level_name);
}

void SetLoggingLevel(int trace_level) {
  State& s = getState();
  std::lock_guard lock(s.mu);
  s.trace = trace_level;
}

Level GetLoggingLevel() {
  State& s = getState();
  std::lock_guard lock(s.mu);
  return s.threshold;
}

int GetTraceLevel() {
  State& s = getState();
  std::lock_guard lock(s.mu);
  return s.trace;
}

void LoadEnvironment() { getState().Load(); }

std::string GetServiceName() {
  State& s = getState();
  std::lock_guard lock(s.mu);
  return s.service_name;
}

bool GetShouldWeLogToStdout() {
  State& s = getState();
  std::lock_guard lock(s.mu);
  return s.log_to_stdout;
}

void ErrorEvent(std::string_view service_name, std::string_view line) {
  rsyslog::ErrorEvent(service_name, line);
}

std::string FormatLevelledLine(std::string_view word, std::string_view location_prefix,
                               std::string_view message) {
  return fmt::format("[{}] {}{}\n", word, location_prefix, message);
}

namespace internal {

void Emit(Word word, const std::source_location& where, std::string_view message) {
  Level threshold;
  bool to_log;
  {
    // The lock must end with this block: GetServiceName below locks the same mutex, which is not
    // recursive.
    State& s = getState();
    std::lock_guard lock(s.mu);
    threshold = s.threshold;
    to_log = s.log_to_stdout;
  }
  // Both ERROR and FATAL rank at the top, so every threshold lets them pass.
  if (threshold > Level::kError) return;
  std::string_view file = where.file_name();
  if (file.empty() && to_log) stdlog::Print("Failed to get information for logging.");
  std::string location;
  // Only DEBUG adds the place, for example "logger.cc:42 ".
  if (threshold == Level::kDebug && !file.empty()) {
    location = fmt::format("{}{}:{} ", "", baseName(file), where.line());
  }
  std::string line =
      FormatLevelledLine(word == Word::kFatal ? "FATAL" : "ERROR", location, message);
  if (to_log) stdlog::Print(line);
  // Runs even when the standard log is switched off.
  ErrorEvent(GetServiceName(), line);
}

void Exit() {
  // The hook runs before the flush, so what it writes to stdio streams still gets out. _Exit skips
  // destructors and atexit handlers and need not flush.
  if (auto hook = fatalExitHook().load()) hook();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace internal

// Splits at each newline, and all pieces carry the caller's location. "a\n" logs "a" and then an
// empty line; empty text logs one empty line.
void ErrorMultiline(std::string_view text, std::source_location where) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    internal::Emit(internal::Word::kError, where, piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace kovra::logging

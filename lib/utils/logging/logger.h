// The levelled logger: error lines that the core library does not return to
// a caller, written through the standard log (std_log.h) as
//   "[ERROR] <message>\n"
// with the caller's "file.cc:123 " after the level word when the threshold
// is DEBUG, and handed to the event log (rsyslog/event_log.h).
//
// The threshold starts at INFO, or at the level named by SSH_LOG_LEVEL
// ("DEBUG", "INFO", "WARNING", "ERROR", exact names); SSH_TRACE sets the
// trace level when it holds a decimal integer. Safe for concurrent use.
//
//   kovra::logging::Errorf("ERROR: Failed to generate UUID!: {}", err.Message());
#pragma once

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kovra::logging {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// A format string together with the place it was written.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& text,  // NOLINT: implicit on purpose
                     std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// A level name sets the threshold (other texts are ignored); an integer sets
// the trace level.
void SetLoggingLevel(std::string_view level_name);
void SetLoggingLevel(int trace_level);
Level GetLoggingLevel();
int GetTraceLevel();
// Reads SSH_LOG_LEVEL and SSH_TRACE again (they are read once on first use).
void LoadEnvironment();

std::string GetServiceName();
// Whether levelled lines go to the standard log (always on).
bool GetShouldWeLogToStdout();

// Hands "<service name> <line>" to the registered event logger, if any.
void ErrorEvent(std::string_view service_name, std::string_view line);

// A function that Fatalf runs just before the process ends (one per
// process; null removes it). It must not log at FATAL itself.
void SetFatalExitHook(void (*hook)());

namespace internal {
enum class Word { kError, kFatal };
void Emit(Word word, const std::source_location& where, std::string_view message);
[[noreturn]] void Exit();
}  // namespace internal

template <typename... Args>
void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  internal::Emit(internal::Word::kError, f.location,
                 fmt::format(f.format, std::forward<Args>(args)...));
}

// Logs each line of `text` with Errorf("{}", line).
void ErrorMultiline(std::string_view text,
                    std::source_location where = std::source_location::current());

// Logs at FATAL, then ends the process with status 1 at once.
template <typename... Args>
[[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  internal::Emit(internal::Word::kFatal, f.location,
                 fmt::format(f.format, std::forward<Args>(args)...));
  internal::Exit();
}

// The whole levelled line, without the standard log's date prefix.
std::string FormatLevelledLine(std::string_view word, std::string_view location_prefix,
                               std::string_view message);

}  // namespace kovra::logging

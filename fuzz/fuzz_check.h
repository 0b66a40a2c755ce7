// What every fuzzing target shares: the check that turns a broken property
// (a round trip that does not come back, an answer that cannot be read
// again) into a crash libFuzzer reports with the input, and the input as
// text or bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string_view>

#include "utils/logging/std_log.h"

namespace kovra::fuzz {

// Aborts with the place and `what` when `ok` is false.
inline void Check(bool ok, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: property broken: %.*s\n", where.file_name(), where.line(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const uint8_t> AsBytes(const uint8_t* data, size_t size) { return {data, size}; }

// The library's trace lines only slow the runs down.
inline void QuietLogs() { stdlog::Discard(); }

}  // namespace kovra::fuzz

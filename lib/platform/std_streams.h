// The process's standard error stream, written without the C library's
// buffering (log lines from several threads stay whole).
#pragma once

#include <string_view>

namespace kovra::platform {

// Writes all of `text` to standard error, repeating short writes; errors are
// dropped (there is nowhere left to report them).
void WriteStandardError(std::string_view text);

}  // namespace kovra::platform

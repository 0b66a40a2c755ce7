/*
 * Writes text to the standard error handle in pieces, stopping at the first failure.
 */
#include <windows.h>

#include "platform/std_streams.h"

namespace kovra::platform {

void WriteStandardError(std::string_view text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;  // a program without a console
  while (!text.empty()) {
    DWORD written = 0;
    // A piece is at most 1 MiB, so its size fits a DWORD.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    // Success with 0 bytes would otherwise loop forever.
    if (!WriteFile(err, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace kovra::platform

/*
 * Sends text straight to descriptor 2, continuing after partial writes and EINTR and giving up on
 * other errors.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/std_streams.h"

namespace kovra::platform {

void WriteStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kovra::platform

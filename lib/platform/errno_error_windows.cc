/*
 * Turns an errno value into an Error through strerror_s, which fills a local buffer and so shares
 * no text between threads.
 */
#include <cstring>

#include "platform/errno_error.h"
#include "platform/error_text.h"

namespace kovra::platform {

Error ErrnoError(int err) {
  char buf[256] = {};
  std::string text = strerror_s(buf, sizeof(buf), err) == 0 ? buf : "unknown error";
  LowerErrorTextStart(text);
  return Error::New(std::move(text));
}

}  // namespace kovra::platform

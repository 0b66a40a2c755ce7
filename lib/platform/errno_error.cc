#include "platform/errno_error.h"
#include "platform/error_text.h"

#include <cstring>

namespace kovra::platform {

Error ErrnoError(int err) {
  // strerror_r's GNU form may return a static text instead of filling buf.
  char buf[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = ::strerror_r(err, buf, sizeof(buf));
#else
  std::string text = ::strerror_r(err, buf, sizeof(buf)) == 0 ? buf : "unknown error";
#endif
  LowerErrorTextStart(text);
  return Error::New(std::move(text));
}

}  // namespace kovra::platform

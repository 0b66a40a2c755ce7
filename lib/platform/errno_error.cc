#include "platform/errno_error.h"

#include <cstring>

namespace kovra::platform {

Error ErrnoError(int err) {
  // strerror_r's GNU form may return a static text instead of filling buf.
  char buf[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = ::strerror_r(err, buf, sizeof(buf));
#else
  const char* text = ::strerror_r(err, buf, sizeof(buf)) == 0 ? buf : "unknown error";
#endif
  return Error::New(text);
}

}  // namespace kovra::platform

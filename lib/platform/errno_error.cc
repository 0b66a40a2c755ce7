#include "platform/errno_error.h"

#include <cctype>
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
  // Lower case first, except for a leading acronym ("RPC struct is bad").
  const auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error::New(std::move(text));
}

}  // namespace kovra::platform

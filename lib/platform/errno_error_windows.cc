#include <cctype>
#include <cstring>

#include "platform/errno_error.h"

namespace kovra::platform {

Error ErrnoError(int err) {
  char buf[256] = {};
  std::string text = strerror_s(buf, sizeof(buf), err) == 0 ? buf : "unknown error";
  const auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error::New(std::move(text));
}

}  // namespace kovra::platform

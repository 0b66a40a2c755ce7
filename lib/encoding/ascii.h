// ASCII case folding for protocol texts (header names, host names, cookie
// attributes): bytes outside A-Z are left as they are, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace kovra::encoding {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kovra::encoding

// Shape matching of generated texts (dates, fingerprints, UUIDs) in tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace kovra::testing {

// Whether `text` has the shape: '9' a digit, 'x' a lower-case and 'X' an
// upper-case hex digit, every other character itself.
inline bool MatchesShape(std::string_view shape, std::string_view text) {
  if (shape.size() != text.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    char s = shape[i], c = text[i];
    bool digit = c >= '0' && c <= '9';
    if (s == '9' ? !digit
        : s == 'x' ? !(digit || (c >= 'a' && c <= 'f'))
        : s == 'X' ? !(digit || (c >= 'A' && c <= 'F'))
        : s != c) {
      return false;
    }
  }
  return true;
}

}  // namespace kovra::testing

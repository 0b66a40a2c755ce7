// ASCII case folding for protocol texts (header names, host names, cookie
// attributes, answers typed at a prompt): bytes outside A-Z or a-z are left as
// they are, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kovra::encoding {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// True when a and b differ at most in the case of ASCII letters.
constexpr bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace kovra::encoding

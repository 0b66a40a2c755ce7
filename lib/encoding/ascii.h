// ASCII case folding and trimming for protocol texts (header names, host names, cookie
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

// White space as the C locale's isspace() sees it.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
// The blanks around an HTTP field value (optional white space).
inline constexpr std::string_view kHttpBlanks = " \t";

// s without the bytes of `chars` at either end.
constexpr std::string_view TrimAscii(std::string_view s, std::string_view chars = kAsciiWhitespace) {
  const std::size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

// True when a and b differ at most in the case of ASCII letters.
constexpr bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace kovra::encoding

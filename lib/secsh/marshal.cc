#include "secsh/marshal.h"

#include <string>

namespace kovra::secsh {

namespace {

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool HasTagValue(std::string_view options, std::string_view word) {
  if (word.empty()) return false;
  while (true) {
    size_t comma = options.find(',');
    if (trimBlanks(options.substr(0, comma)) == word) return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

namespace marshal_internal {

Error NotImplemented(std::string_view op, std::string_view kind) {
  return Error::New(std::string(op) + ": value " + std::string(kind) + " not implemented yet");
}

}  // namespace marshal_internal

}  // namespace kovra::secsh

/*
 * Supplies the non-template helpers of the record encoder: option-word lookup and the error for
 * unsupported kinds.
 */
#include "secsh/marshal.h"

#include <string>

#include "encoding/ascii.h"

namespace kovra::secsh {

namespace {

}  // namespace

bool HasTagValue(std::string_view options, std::string_view word) {
  if (word.empty()) return false;
  while (true) {
    size_t comma = options.find(',');
    // With no comma left, substr takes the whole remainder, so the last word is tested before the
    // loop gives up.
    if (encoding::TrimAscii(options.substr(0, comma)) == word) return true;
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

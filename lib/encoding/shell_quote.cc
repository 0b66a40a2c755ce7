/*
 * Turns a value into one shell word: bare if every character is plain, otherwise in single quotes,
 * leaving the quotes only for characters that can't stand inside them.
 */
#include "encoding/shell_quote.h"

namespace kovra::encoding {
namespace {

// Characters that mean nothing to any shell, inside a word or at its start.
bool isPlain(std::string_view value) {
  // An empty value written bare would vanish from the command, so it must become ''.
  if (value.empty()) return false;
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == '/' || c == ',' || c == ':' || c == '@' || c == '%' ||
                       c == '+' || c == '=';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string QuoteForBourneShell(std::string_view value) {
  if (isPlain(value)) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string QuoteForCShell(std::string_view value) {
  if (isPlain(value)) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '!') {
      // Same close, escape and reopen pattern as for the quote.
      out += "'\\!'";
    } else if (c == '\n') {
      out += "\\\n";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace kovra::encoding

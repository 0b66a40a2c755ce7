/*
 * Converts text between UTF-8 and UTF-16 for the bindings, and refuses input that could not reach
 * the system whole.
 */
#include "kovra-agent-windows/w32/text.h"

#include <climits>

#include "platform/utf16.h"

namespace kovra::w32 {

Result<std::wstring> ToUtf16(std::string_view text) {
  static const kovra::Error nul = kovra::Error::New("String contains a NUL character");
  if (text.find('\0') != std::string_view::npos) return Fail(nul);
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return Fail("String too long");
  std::wstring wide = platform::Utf8ToUtf16(text);
  // The input is known to be non-empty here, so an empty result is taken as a failed conversion.
  if (wide.empty()) return Fail("Invalid UTF-8 text");
  return wide;
}

std::string FromUtf16(std::wstring_view text) { return platform::Utf16ToUtf8(text); }

std::string WCharPtrToString(const wchar_t* text) {
  if (text == nullptr) return "";
  return FromUtf16(std::wstring_view(text));
}

}  // namespace kovra::w32

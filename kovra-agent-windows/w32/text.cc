#include "kovra-agent-windows/w32/text.h"

#include <climits>

#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {

Result<std::wstring> ToUtf16(std::string_view text) {
  static const kovra::Error nul = kovra::Error::New("String contains a NUL character");
  if (text.find('\0') != std::string_view::npos) return Fail(nul);
  if (text.empty()) return std::wstring();
  if (text.size() > INT_MAX) return Fail("String too long");
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return Fail("Invalid UTF-8 text");
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string FromUtf16(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return "";
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string narrow(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

std::string WCharPtrToString(const wchar_t* text) {
  if (text == nullptr) return "";
  return FromUtf16(std::wstring_view(text));
}

}  // namespace kovra::w32

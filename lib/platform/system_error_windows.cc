/*
 * Asks Windows for the English text of an error code and trims it to this program's style, with
 * the bare number as fallback.
 */
#include <windows.h>

#include <string>

#include "platform/error_text.h"
#include "platform/system_error.h"
#include "platform/utf16.h"

namespace kovra::platform {

Error SystemError(uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are given.
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (len > 0 && buffer != nullptr) {
    text = Utf16ToUtf8(std::wstring_view(buffer, len));
  }
  if (buffer != nullptr) LocalFree(buffer);
  // The system's texts end in ".\r\n"; an error text here ends bare.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  LowerErrorTextStart(text);
  return Error::New(std::move(text));
}

Error LastSystemError() { return SystemError(GetLastError()); }

}  // namespace kovra::platform

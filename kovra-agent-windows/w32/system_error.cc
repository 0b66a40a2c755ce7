/*
 * Turns system codes into error values with readable text. Both routes end in ErrorToString; only
 * Error adds the hex code and maps a missing file to the shared value.
 */
#include "kovra-agent-windows/w32/system_error.h"

#include <fmt/format.h>

#include "encoding/ascii.h"
#include "kovra-agent-windows/w32/text.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {
const kovra::Error& ErrFileNotFound() {
  // One static object, so its identity stays the same for comparisons.
  static const kovra::Error err = kovra::Error::New("File not found");
  return err;
}

std::string ErrorToString(uint32_t code) {
  wchar_t buffer[256] = {};
  // Without IGNORE_INSERTS, messages holding placeholders such as %1 would ask for arguments that
  // are not passed.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 256, nullptr);
  if (n == 0) {
    const DWORD failure = ::GetLastError();
    return fmt::format("FormatMessage failed with error 0x{:x} for code 0x{:x}", failure, code);
  }
  return std::string(encoding::TrimAscii(FromUtf16(std::wstring_view(buffer, n))));
}

kovra::Error Error(uint32_t code) {
  if (code == ERROR_FILE_NOT_FOUND) return ErrFileNotFound();
  return kovra::Error::New(fmt::format("{} (0x{:x})", ErrorToString(code), code));
}

kovra::Error LastErrorFromCode(uint32_t code) { return kovra::Error::New(ErrorToString(code)); }

// Call it right after the failure, as another system call may overwrite the code.
kovra::Error LastError() { return LastErrorFromCode(::GetLastError()); }

}  // namespace kovra::w32

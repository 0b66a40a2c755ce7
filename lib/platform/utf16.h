// Text between the program (UTF-8) and the Windows API (UTF-16). Only the
// Windows build has these; malformed input becomes U+FFFD either way.
#pragma once

#include <string>
#include <string_view>

namespace kovra::platform {

std::wstring Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::wstring_view text);

}  // namespace kovra::platform

// Text between the program (UTF-8 std::string) and the system (UTF-16).
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::w32 {

// The UTF-16 form of a UTF-8 text, for passing to the system. A text that
// holds a NUL character cannot be passed whole and fails with
// "String contains a NUL character" instead of being cut. Malformed UTF-8
// becomes U+FFFD.
Result<std::wstring> ToUtf16(std::string_view text);

// The UTF-8 form of UTF-16 text (unpaired surrogates become U+FFFD).
std::string FromUtf16(std::wstring_view text);

// The text of a NUL-terminated UTF-16 string; empty for none.
std::string WCharPtrToString(const wchar_t* text);

}  // namespace kovra::w32

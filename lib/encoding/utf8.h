// UTF-8 validity for texts that come from outside (server answers, files the
// user edits).
#pragma once

#include <string>
#include <string_view>

namespace kovra::encoding {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD (one replacement per such byte); well-formed
// sequences are kept as they are.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace kovra::encoding

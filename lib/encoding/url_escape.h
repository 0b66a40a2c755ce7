// URL escaping of ASCII texts (RFC 3986): form and query values, where a
// space becomes "+", and single path segments, where "/" is escaped so the
// text stays one segment. Every byte outside the kept set is written as
// "%XX" with upper-case hexadecimal digits; bytes of other encodings (UTF-8)
// are escaped byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace kovra::encoding {

// Keeps A-Z a-z 0-9 "-_.~", turns a space into "+", escapes everything else.
std::string QueryEscape(std::string_view text);

// Keeps A-Z a-z 0-9 "-_.~" and ":@&=+$", escapes everything else ("/" too).
std::string PathEscape(std::string_view text);

}  // namespace kovra::encoding

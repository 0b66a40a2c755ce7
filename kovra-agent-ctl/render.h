// How the control tool shows role names: bare when they hold no blank,
// quoted with escapes when they do, so a listed name can be pasted back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::ctl {

// `s` in double quotes: quotes, backslashes and control characters escaped
// (\a \b \f \n \r \t \v, \xHH for other bytes below 0x20, 0x7f and bytes that
// are not UTF-8, \u00HH for C1 controls); other characters kept as they are.
std::string Quote(std::string_view s);

// The inverse of Quote for a text in double quotes (with the escapes above,
// plus \', octal \ooo, \uHHHH and \UHHHHHHHH) or in back quotes (taken
// literally, carriage returns dropped). nullopt when `s` is not such a text.
std::optional<std::string> Unquote(std::string_view s);

// A text from the server as the terminal gets it: unchanged, or quoted (see
// Quote) when it holds a control character, so that no server text can move
// the cursor, change colours or fake lines on the user's terminal.
std::string SafeText(std::string_view s);

// A role name as listings show it: quoted exactly when it holds a blank or a
// control character.
std::string RenderRole(std::string_view role);

// An AWS role entry "name|description": the name as RenderRole shows it, two
// blanks, and the description, quoted exactly when the name holds a blank.
// An entry without "|" is shown as a role name alone.
std::string RenderAWSRole(std::string_view entry);

// A name given on the command line: unquoted when it is a quoted text,
// otherwise used as it is.
std::string ParseRoleArgument(std::string_view arg);

// `s` padded with blanks on the right to `width` characters (UTF-8 code
// points), as "%-Ns" does.
std::string PadRight(std::string_view s, size_t width);

}  // namespace kovra::ctl

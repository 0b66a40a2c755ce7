// Quoting of values for shell commands that a user evaluates
// (eval "$(kovra-agent-unix -s)", eval `kovra-agent-unix -c`): a value made
// only of characters that no shell treats specially is written bare, any
// other value in single quotes, so blanks, quotes, "$", "`", "!" and glob
// characters reach the variable unchanged and run nothing.
#pragma once

#include <string>
#include <string_view>

namespace kovra::encoding {

// For sh, bash, dash, ksh and zsh: 'text' with every "'" written '\''.
std::string QuoteForBourneShell(std::string_view value);

// For csh and tcsh: as for the Bourne shell, and "!" (history) written
// outside the quotes as \!, a line feed as a backslash and the line feed.
std::string QuoteForCShell(std::string_view value);

}  // namespace kovra::encoding

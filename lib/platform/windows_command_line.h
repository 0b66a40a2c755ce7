// The command line of a Windows program built from an argument list, so
// that the program's own parser (CommandLineToArgvW, and the C runtime's,
// which follows the same rules) gives back exactly those arguments. Plain
// text work, built on every platform so that its tests run everywhere.
//
// Rules: the program name (argv[0]) is always quoted and ends at the next
// quote, so it may hold no quote. Every other argument is left bare when it
// is not empty and holds no blank, tab, line break or quote; otherwise it
// is quoted, a quote inside is written \" and the backslashes just before
// a quote (or before the closing quote) are doubled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::platform {

// Fails with "empty command" for no arguments, "program name holds a
// quote" and "argument holds a NUL character".
Result<std::string> WindowsCommandLine(const std::vector<std::string>& argv);

// One argument (not the program name) as the rules above write it.
std::string QuoteWindowsArgument(std::string_view arg);

}  // namespace kovra::platform

/*
 * Checks the whole list first, then joins the quoted program name and the arguments, separated by
 * single blanks.
 */
#include "platform/windows_command_line.h"

namespace kovra::platform {

std::string QuoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote escape it and each other; elsewhere they
    // are literal.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    // One backslash before a quote gives 1*2+1 = 3 backslashes and then the quote; before another
    // character it stays one.
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // they precede the closing quote
  out.push_back('"');
  return out;
}

Result<std::string> WindowsCommandLine(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("empty command");
  for (const std::string& arg : argv) {
    // Windows takes the line as a NUL-terminated string, so the rest would be lost.
    if (arg.find('\0') != std::string::npos) return Fail("argument holds a NUL character");
  }
  if (argv[0].find('"') != std::string::npos) return Fail("program name holds a quote");
  // Not QuoteWindowsArgument: it would double a trailing backslash, which the parser reads
  // literally in the program name.
  std::string line = "\"" + argv[0] + "\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    line.push_back(' ');
    line += QuoteWindowsArgument(argv[i]);
  }
  return line;
}

}  // namespace kovra::platform

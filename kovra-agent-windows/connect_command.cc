/*
 * Turns a client's template and a target into a list of words, and such a list into one line of
 * text. ConnectWords does the first step; its result goes to JoinWords for reading or to
 * WindowsCommandLine for a line that splits back into the same words.
 */
#include "kovra-agent-windows/connect_command.h"

namespace kovra::agentwin {

ConnectCommands DefaultConnectCommands() {
  ConnectCommands commands;
  commands.names = {"PuTTY", "PSFTP"};
  commands.templates = {
      {"PuTTY", "cmd.exe /C start /B putty.exe -load $TARGET"},
      {"PSFTP", "cmd.exe /C start psftp.exe -load $TARGET"},
  };
  return commands;
}

Result<std::vector<std::string>> ConnectWords(const ConnectCommands& commands, std::string_view client,
                                              std::string_view target) {
  static const Error invalid = Error::New("Invalid connect command");
  auto it = commands.templates.find(std::string(client));
  if (it == commands.templates.end() || it->second.empty()) return Fail(invalid);
  std::vector<std::string> words;
  std::string_view rest = it->second;
  for (;;) {
    const size_t space = rest.find(' ');
    std::string word(rest.substr(0, space));
    // The target goes in after the split, so a target with a space in it stays one word.
    words.push_back(word == "$TARGET" ? std::string(target) : std::move(word));
    // The last word is pushed before the loop ends, so a template ending in a space yields a final
    // empty word.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return words;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += words[i];
  }
  return line;
}

std::string QuoteWindowsArgument(std::string_view argument) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  // Length of the current run of backslashes, held back because its output depends on the
  // character after it. In a\"b the run is 1 before a quote, so 1 * 2 + 1 = 3 backslashes are
  // written, then the quote.
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote are doubled.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string WindowsCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteWindowsArgument(words[i]);
  }
  return line;
}

}  // namespace kovra::agentwin

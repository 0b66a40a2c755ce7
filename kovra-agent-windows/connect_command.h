// Connect commands: the clients the connections dialog offers (PuTTY, PSFTP
// or the user's own) and how a command template becomes a command line.
//
// A template is a command line of words separated by single spaces; a word
// that is exactly "$TARGET" stands for the target ("user@host", which is
// also the name of the PuTTY saved session made for it).
//
//   ConnectCommands commands = DefaultConnectCommands();
//   auto words = ConnectWords(commands, "PuTTY", "root@web01");
//   // {"cmd.exe", "/C", "start", "/B", "putty.exe", "-load", "root@web01"}
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::agentwin {

struct ConnectCommands {
  std::vector<std::string> names;                 // in the order shown
  std::map<std::string, std::string> templates;  // name -> template
};

// "PuTTY" -> "cmd.exe /C start /B putty.exe -load $TARGET", then
// "PSFTP" -> "cmd.exe /C start psftp.exe -load $TARGET".
ConnectCommands DefaultConnectCommands();

// The words of the client's template with every "$TARGET" word replaced by
// `target`. The template is split at every single space, so two spaces give
// an empty word. A missing client or an empty template fails with
// "Invalid connect command".
Result<std::vector<std::string>> ConnectWords(const ConnectCommands& commands, std::string_view client,
                                              std::string_view target);

// The words joined by single spaces, as the log and the error texts show them.
std::string JoinWords(const std::vector<std::string>& words);

// One argument quoted for a Windows command line the way the C runtime's
// parser reads it back (an empty argument becomes "").
std::string QuoteWindowsArgument(std::string_view argument);

// The command line of the words: the program as it is, each argument quoted
// where needed.
std::string WindowsCommandLine(const std::vector<std::string>& words);

}  // namespace kovra::agentwin

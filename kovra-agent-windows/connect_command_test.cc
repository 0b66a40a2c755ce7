// Connect command templates and the Windows command lines made from them.
#include "kovra-agent-windows/connect_command.h"

#include <gtest/gtest.h>

namespace kovra::agentwin {
namespace {

using Words = std::vector<std::string>;

TEST(ConnectCommand, DefaultsInOrder) {
  const ConnectCommands commands = DefaultConnectCommands();
  EXPECT_EQ(commands.names, (Words{"PuTTY", "PSFTP"}));
  auto putty = ConnectWords(commands, "PuTTY", "root@web01");
  ASSERT_TRUE(putty.has_value());
  EXPECT_EQ(*putty, (Words{"cmd.exe", "/C", "start", "/B", "putty.exe", "-load", "root@web01"}));
  auto psftp = ConnectWords(commands, "PSFTP", "a@b:2222");
  ASSERT_TRUE(psftp.has_value());
  EXPECT_EQ(JoinWords(*psftp), "cmd.exe /C start psftp.exe -load a@b:2222");
}

// Only a whole word equal to $TARGET is replaced, so x$TARGET and $TARGET$ pass through unchanged.
// The names list stays empty because ConnectWords looks only at the templates.
TEST(ConnectCommand, TemplateWords) {
  ConnectCommands commands;
  commands.templates = {{"two", "prog  $TARGET"}, {"inner", "prog x$TARGET $TARGET$"}, {"empty", ""}};
  EXPECT_EQ(*ConnectWords(commands, "two", "u@h"), (Words{"prog", "", "u@h"}));
  EXPECT_EQ(*ConnectWords(commands, "inner", "u@h"), (Words{"prog", "x$TARGET", "$TARGET$"}));
  EXPECT_EQ(ConnectWords(commands, "empty", "u@h").error().Message(), "Invalid connect command");
  EXPECT_EQ(ConnectWords(commands, "missing", "u@h").error().Message(), "Invalid connect command");
}

TEST(ConnectCommand, WindowsCommandLineQuoting) {
  struct Case {
    std::string argument, quoted;
  } cases[] = {
      {"plain", "plain"},       {"", "\"\""},
      {"a b", "\"a b\""},       {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"}, {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.argument), c.quoted) << c.argument;
  // The empty word survives as a pair of quotes, so the program still receives three words in all.
  EXPECT_EQ(WindowsCommandLine({"prog", "", "u@h"}), "prog \"\" u@h");
}

}  // namespace
}  // namespace kovra::agentwin

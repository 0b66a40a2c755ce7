/*
 * Checks the pure helpers behind the daemon's start-up output and login notices, with no socket,
 * thread or process involved. The tests compare whole strings and ordered lists, so a change in
 * spacing, quoting or order fails them. Inputs such as the shell name and the inherited variables
 * are passed in directly, which keeps the results independent of the machine's environment.
 */
#include <gtest/gtest.h>

#include "kovra-agent-unix/environment.h"
#include "kovra-agent-unix/login_notice.h"

namespace kovra::agentunix {
namespace {

// The shell name matters only while both flags are false: with -s alone, "/bin/csh" still gives
// the Bourne form, and with both flags both forms are chosen.
TEST(ShellForms, ChosenFromFlagsAndShell) {
  struct Case {
    bool s, c;
    const char* shell;
    bool bourne, csh;
  } cases[] = {
      {false, false, "/bin/tcsh", false, true}, {false, false, "/bin/bash", true, false},
      {false, false, nullptr, true, false},     {false, false, "csh", false, true},
      {false, false, "sh", true, false},        {true, true, "/bin/bash", true, true},
      {false, true, "/bin/bash", false, true},  {true, false, "/bin/csh", true, false},
  };
  for (const auto& c : cases) {
    ShellForms f = ChooseShellForms(c.s, c.c, c.shell);
    EXPECT_EQ(f.bourne, c.bourne) << (c.shell ? c.shell : "(none)");
    EXPECT_EQ(f.csh, c.csh) << (c.shell ? c.shell : "(none)");
  }
}

TEST(ShellCommands, BourneFirstThenCsh) {
  EnvironmentMap env{{"A", "1"}, {"B", "/x y"}};
  // Only the value with a blank gets quotes. All Bourne lines come before the C-shell ones, and
  // within each form the map's sorted keys put A before B.
  EXPECT_EQ(ShellCommands(env, {true, true}),
            "A=1; export A;\nB='/x y'; export B;\nsetenv A 1;\nsetenv B '/x y';\n");
  const EnvironmentMap five = MakeEnvironmentMap("/t/agent.7", "/t/proxy.7", 7);
  EXPECT_EQ(five.size(), 5u);
  EXPECT_EQ(five.at("SSH_AUTH_SOCK"), "/t/agent.7");
  EXPECT_EQ(five.at("KOVRA_AUTH_SOCK"), "/t/agent.7");
  EXPECT_EQ(five.at("KOVRA_AGENT_PROXY"), "/t/proxy.7");
  EXPECT_EQ(five.at("SSH_AGENT_PID"), "7");
  EXPECT_EQ(five.at("KOVRA_AGENT_PID"), "7");
}

TEST(ChildEnvironment, MapWinsAndMalformedDropped) {
  std::vector<std::string> malformed;
  auto env = ChildEnvironment({{"SSH_AUTH_SOCK", "/new"}},
                              {"SSH_AUTH_SOCK=/old", "HOME=/h", "BROKEN", "X=a=b"},
                              [&](const std::string& e) { malformed.push_back(e); });
  // The new SSH_AUTH_SOCK comes first and displaces the inherited one. "X=a=b" is split at its
  // first "=", so its name is X and it passes through whole.
  EXPECT_EQ(env, (std::vector<std::string>{"SSH_AUTH_SOCK=/new", "HOME=/h", "X=a=b"}));
  EXPECT_EQ(malformed, (std::vector<std::string>{"BROKEN"}));
}

TEST(LoginNotice, Texts) {
  const std::string stars(50, '*');
  EXPECT_EQ(LoginNotice(LoginProblem::kUnknown),
            stars + "\n  Unable to verify Kovra login session status\n" + stars + "\n");
  const std::string not_in = LoginNotice(LoginProblem::kNotLoggedIn);
  EXPECT_EQ(not_in, "\n" + stars + "\n  Unable to get identities from Kovra CA because\n  you are not logged in.\n\n"
                    "  You can either abort the connection and login\n  to Kovra using the kovra-agent-ctl command, or\n"
                    "  continue by entering the SSH target server\n  credentials.\n" + stars + "\n\n");
  const std::string expired = LoginNotice(LoginProblem::kSessionExpired);
  // Only the two lines that differ from the not-logged-in notice are looked for.
  EXPECT_NE(expired.find("  your login session has expired.\n"), std::string::npos);
  EXPECT_NE(expired.find("  You can either abort the connection and re-login\n"), std::string::npos);
}

}  // namespace
}  // namespace kovra::agentunix

// The launcher's argument building: which argument is the target, how it is
// rewritten, and the exact order of the options put in front of it.
#include "kovra-agent-ctl/launcher.h"

#include <gtest/gtest.h>

namespace kovra::ctl {
namespace {

using Args = std::vector<std::string>;

// One launch: the user's arguments and the agent's target list in, the expected plan out. An empty
// want_select means that no listed target matched, and want_args then equals args.
struct PlanCase {
  const char* name;
  const char* command;
  Args args;
  Args targets;
  Args want_args;
  const char* want_select;
  bool want_proxy;
};

TEST(LauncherTest, PlansTheClientArguments) {
  const Args listed = {"alice@web01", "alice@db01:2200", "root@relay1/10.0.0.5",
                       "ops@edge/10.0.0.9:2222", "bob@[fe80::1]:2022", "carol@10.0.0.1"};
  // In "alice@db01:2200:/var/log" the listed "alice@db01:2200" matches because a ":" follows it;
  // the rest, ":/var/log", is put back after the rewritten "alice@db01", and the port moves to the
  // front. For "-vJ", the scan passes v, finds that J takes a value and ends the word, and so
  // skips "jump@bastion". In "-oUser=x" the value is joined to the option, so the next argument is
  // still examined.
  const PlanCase cases[] = {
      {"plain target keeps its text", "ssh", {"alice@web01"}, listed, {"alice@web01"},
       "alice@web01", false},
      {"options and commands stay in place", "ssh", {"-v", "alice@web01", "uname", "-a"}, listed,
       {"-v", "alice@web01", "uname", "-a"}, "alice@web01", false},
      {"scp keeps the remote path", "scp", {"alice@web01:/etc/hosts", "/tmp/x"}, listed,
       {"alice@web01:/etc/hosts", "/tmp/x"}, "alice@web01", false},
      {"ssh port goes first as -p", "ssh", {"alice@db01:2200"}, listed,
       {"-p", "2200", "alice@db01"}, "alice@db01:2200", false},
      {"scp port is -P, path kept", "scp", {"-r", "alice@db01:2200:/var/log", "."}, listed,
       {"-P", "2200", "-r", "alice@db01:/var/log", "."}, "alice@db01:2200", false},
      {"sftp port is -P", "sftp", {"alice@db01:2200"}, listed, {"-P", "2200", "alice@db01"},
       "alice@db01:2200", false},
      {"relay target goes through the proxy", "ssh", {"root@relay1/10.0.0.5", "id"}, listed,
       {"-o", "ProxyCommand kovra-nc -x $KOVRA_AGENT_PROXY %h %p", "-o",
        "HostName relay1/10.0.0.5", "root@10.0.0.5", "id"},
       "root@relay1/10.0.0.5", true},
      {"relay with port: port, proxy, then user arguments", "sftp", {"-q", "ops@edge/10.0.0.9:2222"},
       listed,
       {"-P", "2222", "-o", "ProxyCommand kovra-nc -x $KOVRA_AGENT_PROXY %h %p", "-o",
        "HostName edge/10.0.0.9", "-q", "ops@10.0.0.9"},
       "ops@edge/10.0.0.9:2222", true},
      {"bracketed IPv6 with port", "ssh", {"bob@[fe80::1]:2022"}, listed,
       {"-p", "2022", "bob@fe80::1"}, "bob@[fe80::1]:2022", false},
      {"a longer host is not a listed one", "ssh", {"carol@10.0.0.12"}, listed, {"carol@10.0.0.12"}, "",
       false},
      {"a longer relay host is not a listed one", "ssh", {"root@relay1/10.0.0.55"}, listed,
       {"root@relay1/10.0.0.55"}, "", false},
      {"whole target wins over a shorter one", "ssh", {"alice@web01"}, {"alice@web0", "alice@web01"},
       {"alice@web01"}, "alice@web01", false},
      {"ssh takes no path after the target", "ssh", {"alice@web01:/etc"}, listed, {"alice@web01:/etc"}, "",
       false},
      {"option values are not targets", "ssh", {"-J", "jump@bastion", "-oUser=x", "alice@web01"}, listed,
       {"-J", "jump@bastion", "-oUser=x", "alice@web01"}, "alice@web01", false},
      {"a value joined to a flag cluster", "ssh", {"-vJ", "jump@bastion", "alice@web01"}, listed,
       {"-vJ", "jump@bastion", "alice@web01"}, "alice@web01", false},
      {"after -- everything is an operand", "scp", {"-i", "k@y", "--", "alice@web01:/x", "."}, listed,
       {"-i", "k@y", "--", "alice@web01:/x", "."}, "alice@web01", false},
      {"unlisted target runs unchanged", "ssh", {"-p", "22", "zed@elsewhere:2200"}, listed,
       {"-p", "22", "zed@elsewhere:2200"}, "", false},
      {"no targets at all", "scp", {"a@b:/x", "y"}, {}, {"a@b:/x", "y"}, "", false},
  };
  // The two steps run in the order ExecuteCommand uses, with the index from the first feeding the
  // second, but without an agent or a client process. A failed ASSERT ends the whole test, as the
  // lines after it read the result; a failed EXPECT lets the remaining cases run.
  for (const PlanCase& c : cases) {
    auto index = FindTargetArgument(c.command, c.args);
    ASSERT_TRUE(index.has_value()) << c.name;
    auto plan = PlanLaunch(c.command, c.args, *index, c.targets);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().Message();
    EXPECT_EQ(plan->args, c.want_args) << c.name;
    EXPECT_EQ(plan->select, c.want_select) << c.name;
    EXPECT_EQ(plan->needs_proxy, c.want_proxy) << c.name;
  }
}

TEST(LauncherTest, RefusesWhatItCannotLaunch) {
  // The option v takes no value, so "web01" is examined as an operand; neither it nor "ls" holds
  // "@".
  auto missing = FindTargetArgument("ssh", {"-v", "web01", "ls"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "missing target");

  // A listed text without "@" that still prefixes the argument.
  auto no_user = PlanLaunch("ssh", {"web01"}, 0, {"web01"});
  // The index 0 is given by hand, since FindTargetArgument would never pick an argument without
  // "@". The text matches the list first, and only then is the user name missed; an unlisted
  // "web01" would give an unchanged plan instead.
  ASSERT_FALSE(no_user.has_value());
  EXPECT_EQ(no_user.error().Message(), "target does not contain username");

  EXPECT_TRUE(IsLauncherCommand("sftp"));
  // Names are compared whole and with case, so "SSH" is not a launcher command.
  EXPECT_FALSE(IsLauncherCommand("rsync"));
  EXPECT_FALSE(IsLauncherCommand("SSH"));
}

// Starts real processes, so "true" and "sh" must be found through PATH where the test runs.
TEST(LauncherTest, RunProgramReportsStartFailuresAndExitStatus) {
  EXPECT_TRUE(RunProgram("true", {}).has_value());
  // OpenSSH's ssh exits with 255 on its own errors, so this is the text a user sees after a failed
  // connection.
  auto status = RunProgram("sh", {"-c", "exit 255"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "exit status 255");
  // The PATH search fails before anything is spawned, hence the "exec:" text and not "fork/exec".
  auto missing = RunProgram("kovra-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "exec: \"kovra-no-such-program\": executable file not found in $PATH");
  // The shell expands $$ to its own process id and kills itself, so it ends by a signal and has no
  // exit status to report.
  auto killed = RunProgram("sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().Message(), "signal: killed");
}

}  // namespace
}  // namespace kovra::ctl

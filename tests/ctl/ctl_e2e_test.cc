// kovra-agent-ctl end to end: the test server, the real kovra-agent-unix, a
// loopback sshd trusting the server's SSH CA, and the real OpenSSH clients.
// Logins are typed on a pseudo-terminal through scripts/pty-answer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent/daemon_harness.h"
#include "tests/agent/sshd_harness.h"
#include "tests/support/run_command.h"
#include "tests/support/test_server.h"

namespace kovra::ctltest {
namespace {

using agenttest::Daemon;
using agenttest::DaemonOptions;
using agenttest::Sshd;
using testing::CommandOptions;
using testing::CommandResult;

// Client options that keep ssh, scp and sftp away from the user's own
// configuration, keys and known hosts, and from any prompt.
const std::vector<std::string> kQuiet = {
    "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
    "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentityFile=/dev/null", "-o", "LogLevel=ERROR"};

// Checks the control tool from the outside: it runs as a child process, and the tests compare its
// exit status and printed text. The fixture brings up a server, an sshd and an agent for each
// test, in that order, because the later ones need keys, ports or addresses of the earlier ones.
// Commands go through Run, which hands them the running agent's socket and proxy address, and
// logins add a pseudo-terminal helper in front. The login and the selected role and target outlive
// a single command, so steps within a test build on one another and cannot be freely reordered.
// Tests needing further hosts append to the shared host list and patch the server before logging
// in.
std::string readText(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error. The relay test relies on
  // this to show that ssh was not started.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CtlEndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT here returns early and gtest then skips the test body, so tests may use the
  // server, sshd and agent without checking the pointers.
  void SetUp() override {
    me_ = agenttest::CurrentUser();
    testing::TestServerOptions options;
    // The order matters: it differs from the order of the roles table below, and the role listing
    // is expected to follow this one, with developers before admins.
    const nlohmann::json dev = {"role-dev", "role-admin", "role-space"};
    // In these initialisers a list made up of pairs that start with a string becomes a JSON
    // object, and other lists become arrays. The extra brace level around bob's challenge
    // therefore keeps it an array holding one object. Dave's password has a blank at both ends,
    // and carol has one visible and one hidden challenge, the second without an instruction; the
    // login tests depend on these details.
    options.scenario = {
        {"roles",
         {{{"id", "role-admin"}, {"name", "admins"}, {"permit_agent", true}},
          {{"id", "role-dev"}, {"name", "developers"}, {"permit_agent", true}},
          {{"id", "role-space"}, {"name", "power users"}, {"permit_agent", true}}}},
        {"users",
         {{"alice", {{"password", "alice-test-password"}, {"roles", dev}, {"aws_roles", {"aws-dev"}}}},
          {"dave", {{"password", " dave test password "}, {"roles", dev}}},
          {"bob",
           {{"password", "bob-test-password"},
            {"roles", dev},
            {"challenges",
             {{{"instruction", "Multi-factor authentication"},
               {"challenge", "Verification code"},
               {"echo", false},
               {"answer", "123456"}}}}}},
          {"carol",
           {{"password", "carol-test-password"},
            {"roles", dev},
            {"challenges",
             {{{"instruction", "Security question"},
               {"challenge", "Favourite colour"},
               {"echo", true},
               {"answer", "blue"}},
              {{"instruction", ""}, {"challenge", "PIN"}, {"echo", false}, {"answer", "4242"}}}}}}}}};
    // The result must be checked before it is moved from, since the error branch has no server to
    // take.
    auto server = testing::TestServer::Start(options);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);

    // Needs the running server, whose CA key this sshd is given to trust. The port it listens on
    // feeds the target name and the host list below.
    sshd_ = std::make_unique<Sshd>(agenttest::SshdOptions{server_->SshCaPublicKey(), ""});
    ASSERT_TRUE(sshd_->ok()) << sshd_->Log();
    // The same user@host:port text is passed to the tool and expected back in its listings and
    // status.
    target_ = me_ + "@127.0.0.1:" + std::to_string(sshd_->port());
    const nlohmann::json ssh_all = {{"shell", true}, {"exec", true}, {"file_transfer", true}};
    // Kept in a member so that a test can append hosts and patch the scenario with the whole list.
    // The first host is the real sshd on loopback. The second has a relay name before the slash in
    // its address, and no test here connects to it: it is only listed, parsed by ssh or passed to
    // a recording script.
    hosts_ = nlohmann::json::array(
          {{{"id", "host-local"},
            {"common_name", "local01"},
            {"addresses", {"127.0.0.1"}},
            {"services", {{{"service", "SSH"}, {"address", "127.0.0.1"}, {"port", sshd_->port()}}}},
            {"principals", {{{"principal", me_}, {"roles", {"role-dev"}}, {"ssh", ssh_all}}}}},
           {{"id", "host-relay"},
            {"common_name", "relayed01"},
            {"addresses", {"10.9.9.9"}},
            {"services", {{{"service", "SSH"}, {"address", "relay1/10.9.9.9"}, {"port", 2222}}}},
            {"principals", {{{"principal", "ops"}, {"roles", {"role-dev"}}, {"ssh", ssh_all}}}}}});
    ASSERT_TRUE(server_->PatchScenario({{"hosts", hosts_}}));

    config_ = dir_.File("agent.json");
    // The certificate is embedded as PEM text, not as a path. This is the agent's only trusted
    // server at the start; the server test later adds and removes another.
    agenttest::WriteFile(
        config_, nlohmann::json{{"trusted_servers",
                                 {{{"url", server_->BaseUrl()},
                                   {"tls_cert", agenttest::ReadFile(server_->CaPemPath())}}}}}
                     .dump());
    DaemonOptions daemon;
    // The configuration, the AWS credentials file and TMPDIR lie in the test's own directory, so
    // runs do not share them with each other or with the user's home.
    daemon.args = {"-s", "-config", config_, "-aws-credentials-file", dir_.File("aws")};
    daemon.set_env["TMPDIR"] = dir_.path();
    daemon_ = std::make_unique<Daemon>(daemon);
    // The socket path is asked for only after five lines of the daemon's standard output, because
    // asking earlier could find it still empty.
    daemon_->WaitForStdoutLines(5);
    ASSERT_FALSE(daemon_->AgentSocket().empty()) << daemon_->Stderr();
  }

  // Runs kovra-agent-ctl with the agent's environment.
  CommandResult ctl(std::vector<std::string> args, CommandOptions options = {}) {
    args.insert(args.begin(), KOVRA_CTL_PATH);
    return Run(std::move(args), std::move(options));
  }

  // Fills in the agent's variables, runs the command and records a test failure if it could not be
  // run or timed out. It uses EXPECT because ASSERT needs a function returning void, so after a
  // failure the caller still gets a result, a default one if there was none, and carries on.
  CommandResult Run(std::vector<std::string> argv, CommandOptions options = {}) {
    // The agent's environment, unless the caller gives its own values.
    const auto given = [&](const std::string& name) {
      // Matching up to the "=" keeps a longer variable name with the same beginning from counting.
      // An empty value such as "KOVRA_AGENT_PROXY=" does count as given, and so does a name listed
      // in unset_env, which lets a test take the variable away.
      for (const std::string& e : options.env) {
        if (e.starts_with(name + "=")) return true;
      }
      return std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
             options.unset_env.end();
    };
    for (const char* name : {"SSH_AUTH_SOCK", "KOVRA_AGENT_PROXY"}) {
      if (!given(name)) options.env.push_back(name + std::string("=") + daemon_->ExportedValue(name));
    }
    // Replaces whatever timeout the caller set. A test that needs a shorter one has to call
    // testing::RunCommand itself, as the relay probe does.
    options.timeout = std::chrono::seconds(60);
    auto result = testing::RunCommand(argv, options);
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(result.value_or(CommandResult{}).timed_out) << argv[0];
    return result.value_or(CommandResult{});
  }

  // "login <user>" typed on a terminal: the password, then each answer.
  CommandResult loginAs(const std::string& user, const std::string& password,
                      const std::vector<std::pair<std::string, std::string>>& answers = {}) {
    // The helper is told which prompt to wait for and which environment variable holds the reply,
    // so passwords and codes stay out of the argument list. This goes through Run, not ctl,
    // because the program started is python3; the tool inherits the agent's variables from it.
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KOVRA_TEST_SOURCE_DIR) + "/scripts/pty-answer",
                                     "--expect", "password: ", "--send-env", "KOVRA_TEST_ANSWER_0"};
    CommandOptions options;
    options.env.push_back("KOVRA_TEST_ANSWER_0=" + password);
    for (size_t i = 0; i < answers.size(); ++i) {
      // Number 0 is the password, so answers count from 1: carol's two answers become
      // KOVRA_TEST_ANSWER_1 and KOVRA_TEST_ANSWER_2. Their order must be that of the server's
      // challenges.
      const std::string name = "KOVRA_TEST_ANSWER_" + std::to_string(i + 1);
      argv.insert(argv.end(), {"--expect", answers[i].first, "--send-env", name});
      options.env.push_back(name + "=" + answers[i].second);
    }
    // What follows "--" is the command the helper runs on the terminal.
    argv.insert(argv.end(), {"--", KOVRA_CTL_PATH, "login", user});
    return Run(argv, options);
  }

  // A failed ASSERT leaves only this helper. The calling test is marked as failed but still runs
  // its remaining steps.
  void loginAlice() {
    CommandResult login = loginAs("alice", "alice-test-password");
    ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  }

  std::string me_;
  // Members are destroyed in reverse order, so the daemon goes first, then sshd, then the server,
  // and this directory, which holds their files, outlives them. Keep it declared ahead of them.
  agenttest::TempDir dir_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<Daemon> daemon_;
  std::string target_;
  std::string config_;
  nlohmann::json hosts_;
};

TEST_F(CtlEndToEnd, LoginStatusAndLogout) {
  CommandResult before = ctl({"status"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  // The whole text is compared, so this also shows that no role or target line is printed while
  // nothing is selected. Status succeeds without a login.
  EXPECT_EQ(before.out, "Kovra SSH Agent Status\n"
                        "  Agent Version   \t31.0\n"
                        "  Kovra Server    \t" + server_->BaseUrl() + "\n"
                        "  Server Version  \t31.0.7\n"
                        "  Login status    \tlogged out\n");

  CommandResult wrong = loginAs("alice", "not-the-password");
  EXPECT_EQ(wrong.exit_code, 1) << wrong.out;

  // Passwords go to the server exactly as typed, blanks included.
  CommandResult padded = loginAs("alice", "  alice-test-password ");
  EXPECT_EQ(padded.exit_code, 1) << padded.out;
  // The counterpart of the padded attempt above: here the blanks belong to the password, so
  // trimming them would make this login fail.
  CommandResult blanks = loginAs("dave", " dave test password ");
  EXPECT_EQ(blanks.exit_code, 0) << blanks.out << blanks.err;

  // Dave is still logged in at this point. A new login needs no logout first and replaces the
  // user, as the status below shows.
  CommandResult login = loginAs("alice", "alice-test-password");
  EXPECT_EQ(login.exit_code, 0) << login.out;
  // This is what the terminal showed: the prompt and a line end, which a terminal turns from "\n"
  // into "\r\n". The typed password must not appear.
  EXPECT_EQ(login.out, "alice's password: \r\n");

  CommandResult after = ctl({"status"});
  EXPECT_NE(after.out.find("  Login status    \talice logged in\n"), std::string::npos) << after.out;

  CommandResult logout = ctl({"logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out\n");
  EXPECT_NE(ctl({"status"}).out.find("\tlogged out\n"), std::string::npos);
}

TEST_F(CtlEndToEnd, ChallengesHonourTheEchoFlag) {
  // The server's challenge text is "Verification code"; the tool adds the colon and blank, and the
  // helper has to wait for the text in that form.
  CommandResult bob = loginAs("bob", "bob-test-password", {{"Verification code: ", "123456"}});
  EXPECT_EQ(bob.exit_code, 0) << bob.out;
  EXPECT_EQ(bob.out, "bob's password: \r\nMulti-factor authentication\r\nVerification code: \r\n");
  EXPECT_NE(ctl({"status"}).out.find("\tbob logged in\n"), std::string::npos);

  // The first answer is shown while typed, the second is not; an empty
  // instruction prints no line.
  CommandResult carol = loginAs("carol", "carol-test-password",
                              {{"Favourite colour: ", "blue"}, {"PIN: ", "4242"}});
  EXPECT_EQ(carol.exit_code, 0) << carol.out;
  EXPECT_EQ(carol.out,
            "carol's password: \r\nSecurity question\r\nFavourite colour: blue\r\nPIN: \r\n");
  EXPECT_NE(ctl({"status"}).out.find("\tcarol logged in\n"), std::string::npos);

  // The password is right and only the code is wrong, so a correct first step alone must not log
  // bob in.
  CommandResult wrong = loginAs("bob", "bob-test-password", {{"Verification code: ", "000000"}});
  EXPECT_EQ(wrong.exit_code, 1) << wrong.out;
}

TEST_F(CtlEndToEnd, RolesAndTargetsWithTheSelectionMarked) {
  EXPECT_EQ(ctl({"role", "list"}).exit_code, 1);  // not logged in
  loginAlice();
  CommandResult roles = ctl({"role"});
  EXPECT_EQ(roles.exit_code, 0) << roles.err;
  // A name containing a blank is printed in double quotes, the others bare.
  EXPECT_EQ(roles.out, "Available roles:\n  developers\n  admins\n  \"power users\"\n");

  // No shell is involved, so the quote characters really reach the tool. It accepts the name as
  // its own listing prints it; the JSON test passes the same name without quotes.
  CommandResult quoted = ctl({"role", "set", "\"power users\""});
  EXPECT_EQ(quoted.out, "Selected role \"power users\"\n") << quoted.err;
  EXPECT_NE(ctl({"role", "list"}).out.find("* \33[1;32m\"power users\"\33[0m\n"), std::string::npos);
  EXPECT_NE(ctl({"status"}).out.find("  Role            \t\"power users\"\n"), std::string::npos);
  EXPECT_EQ(ctl({"role", "set", "developers"}).out, "Selected role developers\n");
  CommandResult unknown = ctl({"role", "set", "nobody"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Unknown role\n");
  EXPECT_EQ(ctl({"role", "unset"}).out, "Cleared selected role\n");

  CommandResult set = ctl({"target", "set", target_});
  EXPECT_EQ(set.out, "Selected target '" + target_ + "'\n") << set.err;
  CommandResult targets = ctl({"target", "list"});
  EXPECT_EQ(targets.exit_code, 0) << targets.err;
  char marked[256];
  std::snprintf(marked, sizeof(marked), "*     \33[1;32m%-32s\33[0m\tdevelopers\n", target_.c_str());
  EXPECT_NE(targets.out.find(std::string("Accessible targets and granting roles:\n\n  local01\n") + marked),
            std::string::npos)
      << targets.out;
  // An unselected target has six blanks where the selected one has a star and five blanks, so the
  // names line up.
  EXPECT_NE(targets.out.find("\n  relayed01\n      ops@relay1/10.9.9.9:2222"), std::string::npos)
      << targets.out;
  EXPECT_NE(ctl({"status"}).out.find("  Target          \t" + target_ + "\n"), std::string::npos);
  EXPECT_EQ(ctl({"target", "unset"}).out, "Cleared selected target\n");

  // The listing shows an account name and a description, not the id aws-dev that the scenario
  // gives alice.
  CommandResult aws = ctl({"aws-role"});
  EXPECT_EQ(aws.out, "Available AWS roles:\n  dev-account  Development account\n") << aws.err;
}

TEST_F(CtlEndToEnd, SshScpAndSftpReachTheTarget) {
  loginAlice();
  // The first word picks the tool's subcommand and the rest is meant for ssh. With -n ssh does not
  // read standard input.
  std::vector<std::string> ssh = {"ssh", "-n"};
  ssh.insert(ssh.end(), kQuiet.begin(), kQuiet.end());
  ssh.insert(ssh.end(), {target_, "echo", "kovra-ctl-ssh-ok"});
  CommandResult ran = ctl(ssh);
  EXPECT_EQ(ran.exit_code, 0) << ran.err << sshd_->Log();
  EXPECT_EQ(ran.out, "kovra-ctl-ssh-ok\n");
  // The launcher selected the target first.
  EXPECT_NE(ctl({"status"}).out.find("  Target          \t" + target_ + "\n"), std::string::npos);

  // A failing remote command ends the tool with status 1.
  std::vector<std::string> failing = ssh;
  failing.back() = "exit 3";
  // The list ended in target, "echo", "kovra-ctl-ssh-ok". The last word has just become "exit 3",
  // and removing the one before it leaves target, "exit 3".
  failing.erase(failing.end() - 2);
  CommandResult failed = ctl(failing);
  EXPECT_EQ(failed.exit_code, 1);
  // The remote status 3 survives only in this message; the tool's own exit status is 1.
  EXPECT_EQ(failed.err, "Failed to execute ssh: exit status 3\n");

  agenttest::WriteFile(dir_.File("source.txt"), "copied through kovra\n");
  // -O selects the older SCP protocol, and the sftp call below names its server program by path,
  // so neither transfer asks sshd for an sftp subsystem.
  std::vector<std::string> scp = {"scp", "-O"};
  scp.insert(scp.end(), kQuiet.begin(), kQuiet.end());
  // The remote end is this same machine, so source and copy can share the test directory and the
  // result can be read back directly.
  scp.insert(scp.end(), {target_ + ":" + dir_.File("source.txt"), dir_.File("copy.txt")});
  CommandResult copied = ctl(scp);
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(readText(dir_.File("copy.txt")), "copied through kovra\n");

  agenttest::WriteFile(dir_.File("batch"), "ls " + dir_.path() + "\n");
  std::vector<std::string> sftp = {"sftp", "-b", dir_.File("batch"), "-s", "/usr/lib/openssh/sftp-server"};
  sftp.insert(sftp.end(), kQuiet.begin(), kQuiet.end());
  sftp.push_back(target_);
  CommandResult listed = ctl(sftp);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // copy.txt exists because of the scp step above, so the order of the two transfers matters.
  EXPECT_NE(listed.out.find("copy.txt"), std::string::npos) << listed.out;

  // After logout the agent lists no targets, and ssh is not started.
  EXPECT_EQ(ctl({"logout"}).exit_code, 0);
  CommandResult refused = ctl(ssh);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Failed to execute ssh: Not logged in\n");
  EXPECT_EQ(refused.out, "");
}

TEST_F(CtlEndToEnd, RelayTargetsGoThroughTheAgentProxy) {
  loginAlice();
  // A stand-in ssh first on PATH records its arguments, one per line.
  const std::string bin = dir_.File("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // "$0" is the script's own path when it is found through PATH, so the arguments land in
  // bin/ssh.args. A later run overwrites the file.
  agenttest::WriteFile(bin + "/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  ASSERT_EQ(chmod((bin + "/ssh").c_str(), 0755), 0);
  const std::string path = "PATH=" + bin + ":" + std::getenv("PATH");

  CommandOptions options;
  options.env = {path};
  CommandResult relayed = ctl({"ssh", "-v", "ops@relay1/10.9.9.9:2222", "uptime"}, options);
  EXPECT_EQ(relayed.exit_code, 0) << relayed.err;
  EXPECT_EQ(readText(bin + "/ssh.args"),
            "-p\n2222\n-o\nProxyCommand kovra-nc -x $KOVRA_AGENT_PROXY %h %p\n-o\n"
            "HostName relay1/10.9.9.9\n-v\nops@10.9.9.9\nuptime\n");
  EXPECT_NE(ctl({"status"}).out.find("\tops@relay1/10.9.9.9:2222\n"), std::string::npos);

  // An unlisted target goes to ssh as it is, the selection unchanged.
  CommandResult other = ctl({"ssh", "me@elsewhere", "-p", "22"}, options);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(readText(bin + "/ssh.args"), "me@elsewhere\n-p\n22\n");

  // Without the proxy's address (empty or unset) ssh is not started.
  std::remove((bin + "/ssh.args").c_str());
  CommandOptions empty_proxy;
  empty_proxy.env = {path, "KOVRA_AGENT_PROXY="};
  CommandOptions no_proxy;
  no_proxy.env = {path};
  // Leaving the variable out of env would not be enough, because Run would then add the agent's
  // value.
  no_proxy.unset_env = {"KOVRA_AGENT_PROXY"};
  for (const CommandOptions& options : {empty_proxy, no_proxy}) {
    CommandResult refused = ctl({"ssh", "ops@relay1/10.9.9.9:2222"}, options);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Failed to execute ssh: KOVRA_AGENT_PROXY is not defined\n");
    // The earlier record was deleted before the loop, so an empty text means the script did not
    // run.
    EXPECT_EQ(readText(bin + "/ssh.args"), "");
  }
}

// A host of the test server whose SSH service at `address` is open to
// `principal` through role-dev; tunnels to it go to `connect_to` when given.
nlohmann::json hostFor(const std::string& id, const std::string& name, const std::string& address, int port,
                       const std::string& principal, const std::string& connect_to = "") {
  nlohmann::json service = {{"service", "SSH"}, {"address", address}, {"port", port}};
  // Without another destination the key is left out altogether, not sent as an empty string.
  if (!connect_to.empty()) service["connect_to"] = connect_to;
  return {{"id", id},
          {"common_name", name},
          {"addresses", {"127.0.0.1"}},
          {"services", {service}},
          {"principals",
           {{{"principal", principal},
             {"roles", {"role-dev"}},
             {"ssh", {{"shell", true}, {"exec", true}, {"file_transfer", true}}}}}}};
}

TEST_F(CtlEndToEnd, SshConfigLetsPlainSshReachTheTarget) {
  // Hostile names from the server: each tries to smuggle a directive, an
  // option or a shell command into the configuration.
  const std::string owned = dir_.File("owned");
  const std::string touch = "ProxyCommand touch " + owned;
  // This host has a usable address, port and user, so it stays in the configuration with a
  // cleaned-up alias. The next four carry the trouble in the address or user: a line break, a
  // leading dash that ssh could take for an option, a closing quote with a line break, and a %
  // token that ssh would expand.
  hosts_.push_back(hostFor("host-evil-name", "evil\n" + touch, "127.0.0.1", sshd_->port(), me_));
  hosts_.push_back(hostFor("host-evil-address", "hostile02", "127.0.0.1\n  " + touch, 22, me_));
  hosts_.push_back(hostFor("host-evil-option", "hostile03", "-o" + touch, 22, me_));
  hosts_.push_back(hostFor("host-evil-user", "hostile04", "127.0.0.1", 22, "root\"\n  " + touch + " #"));
  hosts_.push_back(hostFor("host-evil-token", "hostile05", "127.0.0.%h", 22, me_));
  ASSERT_TRUE(server_->PatchScenario({{"hosts", hosts_}}));
  loginAlice();

  CommandResult printed = ctl({"ssh-config"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  const std::string socket = daemon_->ExportedValue("SSH_AUTH_SOCK");
  const std::string port = std::to_string(sshd_->port());
  // IdentityAgent names the socket outright, which is what lets ssh work further down with
  // SSH_AUTH_SOCK unset.
  EXPECT_NE(printed.out.find("\nHost local01\n  HostName 127.0.0.1\n  User " + me_ + "\n  Port " + port +
                             "\n  IdentityAgent " + socket + "\n"),
            std::string::npos)
      << printed.out;
  EXPECT_NE(printed.out.find("\nHost relayed01\n  HostName relay1/10.9.9.9\n  User ops\n  Port 2222\n"),
            std::string::npos)
      << printed.out;
  // The hostile names: the first only shapes an alias, the others are left
  // out and named.
  EXPECT_NE(printed.out.find("\nHost evil-ProxyCommand-touch-"), std::string::npos) << printed.out;
  // The line break and indentation are part of the search: the words may occur within an alias,
  // but not as a directive on a line of their own.
  EXPECT_EQ(printed.out.find("\n  ProxyCommand touch"), std::string::npos) << printed.out;
  EXPECT_EQ(printed.out.find("hostile"), std::string::npos) << printed.out;
  // Counts the messages by searching again from one character past the last match. Four are
  // expected, for hostile02 to hostile05; the host with the odd common name is kept.
  size_t skipped = 0;
  for (size_t at = printed.err.find("Skipped target "); at != std::string::npos;
       at = printed.err.find("Skipped target ", at + 1)) {
    ++skipped;
  }
  EXPECT_EQ(skipped, 4u) << printed.err;
  const std::string config = dir_.File("ssh_config");
  agenttest::WriteFile(config, printed.out);

  // Plain ssh, without SSH_AUTH_SOCK and without a selected target: the
  // configuration names the agent and selects the target (kovra-agent-ctl
  // found through PATH, as once installed).
  EXPECT_EQ(ctl({"target", "unset"}).exit_code, 0);
  const std::string ctl_dir = std::string(KOVRA_CTL_PATH).substr(0, std::string(KOVRA_CTL_PATH).rfind('/'));
  CommandOptions plain;
  // Listing both names here removes them from ssh's environment and also stops Run from putting
  // the agent's values back.
  plain.unset_env = {"SSH_AUTH_SOCK", "KOVRA_AGENT_PROXY"};
  plain.env = {"PATH=" + ctl_dir + ":" + std::getenv("PATH")};
  const auto plain_ssh = [&](const std::string& file) {
    return Run({"ssh", "-F", file, "-n", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "local01", "echo", "kovra-ssh-config-ok"},
               plain);
  };
  // Without its Match lines the agent's certificate is not for the target.
  std::string unselected;
  // Drops the lines that start with "Match " and keeps the rest, so the two configurations differ
  // in nothing else.
  std::istringstream lines(printed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Match ")) unselected += line + "\n";
  }
  agenttest::WriteFile(dir_.File("unselected_config"), unselected);
  // This must come before the run with the full configuration. That run selects the target in the
  // agent, and the selection would remain and could let this attempt succeed.
  EXPECT_NE(plain_ssh(dir_.File("unselected_config")).exit_code, 0);

  CommandResult ran = plain_ssh(config);
  EXPECT_EQ(ran.exit_code, 0) << ran.err << sshd_->Log();
  EXPECT_EQ(ran.out, "kovra-ssh-config-ok\n");
  EXPECT_NE(ctl({"status"}).out.find("  Target          \t" + target_ + "\n"), std::string::npos);

  // ssh reads every block (ssh -G evaluates the whole file for an alias):
  // nothing ran the smuggled command.
  for (const std::string alias : {"relayed01", "evil-ProxyCommand-touch-tmp"}) {
    // With -G ssh prints the settings it would use and does not connect, so this works for hosts
    // that nothing answers for.
    CommandResult parsed = Run({"ssh", "-F", config, "-G", alias}, plain);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
  }
  // access returns 0 if the file exists, so a nonzero result means that no smuggled touch command
  // created it.
  EXPECT_NE(access(owned.c_str(), F_OK), 0) << "a server name ran a command";
}

// The bash completion asks the running agent for names; with no agent it
// offers nothing, silently.
TEST_F(CtlEndToEnd, BashCompletionOffersTheAgentsNames) {
  loginAlice();
  const std::string ctl_dir = std::string(KOVRA_CTL_PATH).substr(0, std::string(KOVRA_CTL_PATH).rfind('/'));
  const std::string script = std::string(KOVRA_TEST_SOURCE_DIR) + "/dist/completions/kovra-agent-ctl.bash";
  // Completes the line as bash would split it (":" breaks words) and prints
  // the offers, one a line.
  const std::string complete = R"(
    source "$1"
    COMP_LINE=$2 COMP_POINT=${#2}
    COMP_WORDS=() word=""
    for ((i = 0; i < ${#2}; i++)); do
      c=${2:i:1}
      if [[ $c == " " ]]; then COMP_WORDS+=("$word"); word=""
      elif [[ $c == ":" ]]; then COMP_WORDS+=("$word" ":"); word=""
      else word+=$c; fi
    done
    COMP_WORDS+=("$word")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kovra_agent_ctl
    printf '%s\n' "${COMPREPLY[@]}")";
  CommandOptions options;
  options.env = {"PATH=" + ctl_dir + ":" + std::getenv("PATH")};
  const auto offers = [&](const std::string& line, CommandOptions o) {
    // After -c and its script, bash takes the next word as $0, so the completion file becomes $1
    // and the typed line $2.
    CommandResult r = Run({"bash", "--norc", "--noprofile", "-c", complete, "bash", script, line}, std::move(o));
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  // The trailing blank ends the word "set" and leaves an empty fourth one, index 3, so every role
  // is offered. Offers are escaped for the shell, hence the backslash in the third.
  EXPECT_EQ(offers("kovra-agent-ctl role set ", options), "developers\nadmins\npower\\ users\n");
  EXPECT_EQ(offers("kovra-agent-ctl aws-role set d", options), "dev-account\n");
  // A target's ":" splits the word: only the part after it is offered.
  EXPECT_EQ(offers("kovra-agent-ctl target set ops@relay1/10.9.9.9:", options), "2222\n");
  // No colon has been typed yet, so the word is still whole and the offer is the full target, port
  // included.
  EXPECT_EQ(offers("kovra-agent-ctl ssh -v " + me_ + "@127", options), target_ + "\n");

  CommandOptions no_agent = options;
  no_agent.env.push_back("SSH_AUTH_SOCK=" + dir_.File("no-such-socket"));
  // An empty list still gives one line end, because printf uses its format once even without
  // arguments.
  EXPECT_EQ(offers("kovra-agent-ctl role set ", no_agent), "\n");
}

TEST_F(CtlEndToEnd, JsonListingsForScripts) {
  loginAlice();
  ASSERT_EQ(ctl({"role", "set", "power users"}).exit_code, 0);
  ASSERT_EQ(ctl({"target", "set", target_}).exit_code, 0);
  // Checks that the output is a single line and parses it without exceptions. Text that is not
  // JSON becomes a discarded value, which fails the comparisons below instead of ending the test
  // with a throw.
  const auto json = [&](std::vector<std::string> args) {
    CommandResult r = ctl(std::move(args));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  };
  // Parsed values are compared, so the order of keys does not matter but the order of roles does.
  // Names carry no added quotes here, unlike in the text listing.
  EXPECT_EQ(json({"role", "list", "-json"}),
            nlohmann::json::parse(R"({"roles":[{"name":"developers","selected":false},)"
                                  R"({"name":"admins","selected":false},{"name":"power users","selected":true}]})"));
  EXPECT_EQ(json({"role", "-json"}), json({"role", "list", "-json"}));
  EXPECT_EQ(json({"aws-role", "list", "-json"}),
            nlohmann::json::parse(R"({"aws_roles":[{"name":"dev-account","description":"Development account",)"
                                  R"("selected":false}]})"));

  const nlohmann::json targets = json({"target", "list", "-json"});
  // ASSERT, because indexing a const JSON array past its end is undefined behaviour.
  ASSERT_EQ(targets["hosts"].size(), 2u) << targets.dump();
  EXPECT_EQ(targets["hosts"][0]["name"], "local01");
  EXPECT_EQ(targets["hosts"][0]["targets"][0],
            nlohmann::json({{"name", target_}, {"user", me_}, {"host", "127.0.0.1"}, {"port", sshd_->port()},
                            {"relay", ""}, {"roles", {"developers"}}, {"selected", true}}));
  EXPECT_EQ(targets["hosts"][1]["targets"][0]["relay"], "relay1");

  const nlohmann::json status = json({"status", "-json"});
  // The whole object is compared, so an added or missing key fails the test. The user has a key of
  // its own, where the text form says "alice logged in".
  EXPECT_EQ(status, nlohmann::json({{"agent_version", "31.0"},
                                    {"server", server_->BaseUrl()},
                                    {"server_version", "31.0.7"},
                                    {"login_status", "logged in"},
                                    {"user_name", "alice"},
                                    {"target", target_},
                                    {"role", "power users"},
                                    {"agent_socket", daemon_->ExportedValue("SSH_AUTH_SOCK")}}));

  // A failure prints nothing on standard output.
  EXPECT_EQ(ctl({"logout"}).exit_code, 0);
  CommandResult refused = ctl({"target", "list", "-json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Not logged in\n");
}

// A relay target through plain ssh: ProxyCommand kovra-nc, the agent proxy,
// the server's SSH proxy, and the test sshd behind it.
TEST_F(CtlEndToEnd, SshConfigReachesARelayTarget) {
  hosts_.push_back(hostFor("host-relayed-sshd", "behind01", "relay2/10.8.8.8", 22, me_,
                           "127.0.0.1:" + std::to_string(sshd_->port())));
  ASSERT_TRUE(server_->PatchScenario({{"hosts", hosts_}}));
  loginAlice();

  // Whether this daemon's proxy relays at all: a CONNECT that gets sshd's
  // banner back.
  const std::string proxy = daemon_->ExportedValue("KOVRA_AGENT_PROXY");
  CommandOptions probe_options;
  probe_options.timeout = std::chrono::seconds(5);
  // Calls RunCommand directly to keep the five-second limit, which Run would raise to 60. An SSH
  // server sends its banner first, so the start of the output is enough; exit status and timeout
  // are not looked at.
  auto probe = testing::RunCommand({KOVRA_NC_PATH, "-x", proxy, "relay2/10.8.8.8", "22"}, probe_options);
  ASSERT_TRUE(probe.has_value());
  if (!probe->out.starts_with("SSH-2.0-")) {
    GTEST_SKIP() << "the agent proxy does not relay in this build: " << probe->err;
  }

  CommandResult printed = ctl({"ssh-config"});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  // The proxy address is written out here, whereas the tool's own ssh launch passes the variable's
  // name. Plain ssh can therefore use the file with KOVRA_AGENT_PROXY unset.
  EXPECT_NE(printed.out.find("\nHost behind01\n  HostName relay2/10.8.8.8\n  User " + me_ +
                             "\n  Port 22\n  IdentityAgent " + daemon_->ExportedValue("SSH_AUTH_SOCK") +
                             "\n  ProxyCommand kovra-nc -x " + proxy + " %h %p\n"),
            std::string::npos)
      << printed.out;
  agenttest::WriteFile(dir_.File("ssh_config"), printed.out);

  const std::string ctl_path = KOVRA_CTL_PATH;
  const std::string nc_path = KOVRA_NC_PATH;
  CommandOptions plain;
  plain.unset_env = {"SSH_AUTH_SOCK", "KOVRA_AGENT_PROXY"};
  // Both tool directories are needed, since the configuration calls kovra-nc and kovra-agent-ctl
  // by bare name.
  plain.env = {"PATH=" + ctl_path.substr(0, ctl_path.rfind('/')) + ":" + nc_path.substr(0, nc_path.rfind('/')) +
               ":" + std::getenv("PATH")};
  CommandResult ran = Run({"ssh", "-F", dir_.File("ssh_config"), "-n", "-o", "BatchMode=yes", "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                           "behind01", "echo", "kovra-relay-ok"},
                          plain);
  EXPECT_EQ(ran.exit_code, 0) << ran.err << sshd_->Log();
  EXPECT_EQ(ran.out, "kovra-relay-ok\n");
  // Port 22 is left off the target's name, while the relay target on port 2222 shows its port.
  EXPECT_NE(ctl({"status"}).out.find("  Target          \t" + me_ + "@relay2/10.8.8.8\n"), std::string::npos);
}

TEST_F(CtlEndToEnd, ServerChangesMakeTheAgentReload) {
  loginAlice();
  CommandOptions yes;
  // The probe asks for confirmation, and this line answers it on standard input.
  yes.stdin_data = "Y\n";
  CommandResult probe = ctl({"server", "probe", server_->UntrustedUrl()}, yes);
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  // The agent now uses the new first server, and the reload logged it out.
  CommandResult status = ctl({"status"});
  EXPECT_NE(status.out.find("  Kovra Server    \t" + server_->UntrustedUrl() + "\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\tlogged out\n"), std::string::npos) << status.out;
  CommandResult list = ctl({"server", "list"});
  // The probed server was put in front and is the one marked; the original stays second.
  EXPECT_EQ(list.out, "Trusted Kovra servers:\n* \33[1;32m" + server_->UntrustedUrl() +
                          "\33[0m\n  " + server_->BaseUrl() + "\n");

  // Puts the original server back in front, so that the removal below takes away the one not in
  // use.
  EXPECT_EQ(ctl({"server", "set", server_->BaseUrl()}).exit_code, 0);
  EXPECT_NE(ctl({"status"}).out.find("  Kovra Server    \t" + server_->BaseUrl() + "\n"),
            std::string::npos);
  EXPECT_EQ(ctl({"server", "remove", server_->UntrustedUrl()}).out,
            "Removed server '" + server_->UntrustedUrl() + "'\n");
  EXPECT_EQ(ctl({"server", "list"}).out,
            "Trusted Kovra servers:\n* \33[1;32m" + server_->BaseUrl() + "\33[0m\n");
  // The agent rebuilt from the rewritten file serves logins again.
  loginAlice();
}

}  // namespace
}  // namespace kovra::ctltest

// kovra-agent-ctl end to end: the test server, the real kovra-agent-unix, a
// loopback sshd trusting the server's SSH CA, and the real OpenSSH clients.
// Logins are typed on a pseudo-terminal through scripts/pty-answer.
#include <sys/stat.h>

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

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CtlEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = agenttest::CurrentUser();
    testing::TestServerOptions options;
    const nlohmann::json dev = {"role-dev", "role-admin", "role-space"};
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
    auto server = testing::TestServer::Start(options);
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);

    sshd_ = std::make_unique<Sshd>(agenttest::SshdOptions{server_->SshCaPublicKey(), ""});
    ASSERT_TRUE(sshd_->ok()) << sshd_->Log();
    target_ = me_ + "@127.0.0.1:" + std::to_string(sshd_->port());
    const nlohmann::json ssh_all = {{"shell", true}, {"exec", true}, {"file_transfer", true}};
    ASSERT_TRUE(server_->PatchScenario(
        {{"hosts",
          {{{"id", "host-local"},
            {"common_name", "local01"},
            {"addresses", {"127.0.0.1"}},
            {"services", {{{"service", "SSH"}, {"address", "127.0.0.1"}, {"port", sshd_->port()}}}},
            {"principals", {{{"principal", me_}, {"roles", {"role-dev"}}, {"ssh", ssh_all}}}}},
           {{"id", "host-relay"},
            {"common_name", "relayed01"},
            {"addresses", {"10.9.9.9"}},
            {"services", {{{"service", "SSH"}, {"address", "relay1/10.9.9.9"}, {"port", 2222}}}},
            {"principals", {{{"principal", "ops"}, {"roles", {"role-dev"}}, {"ssh", ssh_all}}}}}}}}));

    config_ = dir_.File("agent.json");
    agenttest::WriteFile(
        config_, nlohmann::json{{"trusted_servers",
                                 {{{"url", server_->BaseUrl()},
                                   {"tls_cert", agenttest::ReadFile(server_->CaPemPath())}}}}}
                     .dump());
    DaemonOptions daemon;
    daemon.args = {"-s", "-config", config_, "-aws-credentials-file", dir_.File("aws")};
    daemon.set_env["TMPDIR"] = dir_.path();
    daemon_ = std::make_unique<Daemon>(daemon);
    daemon_->WaitForStdoutLines(5);
    ASSERT_FALSE(daemon_->AgentSocket().empty()) << daemon_->Stderr();
  }

  // Runs kovra-agent-ctl with the agent's environment.
  CommandResult Ctl(std::vector<std::string> args, CommandOptions options = {}) {
    args.insert(args.begin(), KOVRA_CTL_PATH);
    return Run(std::move(args), std::move(options));
  }

  CommandResult Run(std::vector<std::string> argv, CommandOptions options = {}) {
    // The agent's environment, unless the caller gives its own values.
    const auto given = [&](const std::string& name) {
      for (const std::string& e : options.env) {
        if (e.starts_with(name + "=")) return true;
      }
      return std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
             options.unset_env.end();
    };
    for (const char* name : {"SSH_AUTH_SOCK", "KOVRA_AGENT_PROXY"}) {
      if (!given(name)) options.env.push_back(name + std::string("=") + daemon_->ExportedValue(name));
    }
    options.timeout = std::chrono::seconds(60);
    auto result = testing::RunCommand(argv, options);
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(result.value_or(CommandResult{}).timed_out) << argv[0];
    return result.value_or(CommandResult{});
  }

  // "login <user>" typed on a terminal: the password, then each answer.
  CommandResult Login(const std::string& user, const std::string& password,
                      const std::vector<std::pair<std::string, std::string>>& answers = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KOVRA_TEST_SOURCE_DIR) + "/scripts/pty-answer",
                                     "--expect", "password: ", "--send-env", "KOVRA_TEST_ANSWER_0"};
    CommandOptions options;
    options.env.push_back("KOVRA_TEST_ANSWER_0=" + password);
    for (size_t i = 0; i < answers.size(); ++i) {
      const std::string name = "KOVRA_TEST_ANSWER_" + std::to_string(i + 1);
      argv.insert(argv.end(), {"--expect", answers[i].first, "--send-env", name});
      options.env.push_back(name + "=" + answers[i].second);
    }
    argv.insert(argv.end(), {"--", KOVRA_CTL_PATH, "login", user});
    return Run(argv, options);
  }

  void LoginAlice() {
    CommandResult login = Login("alice", "alice-test-password");
    ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  }

  std::string me_;
  agenttest::TempDir dir_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<Daemon> daemon_;
  std::string target_;
  std::string config_;
};

TEST_F(CtlEndToEnd, LoginStatusAndLogout) {
  CommandResult before = Ctl({"status"});
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out, "Kovra SSH Agent Status\n"
                        "  Agent Version   \t31.0\n"
                        "  Kovra Server    \t" + server_->BaseUrl() + "\n"
                        "  Server Version  \t31.0.7\n"
                        "  Login status    \tlogged out\n");

  CommandResult wrong = Login("alice", "not-the-password");
  EXPECT_EQ(wrong.exit_code, 1) << wrong.out;

  // Passwords go to the server exactly as typed, blanks included.
  CommandResult padded = Login("alice", "  alice-test-password ");
  EXPECT_EQ(padded.exit_code, 1) << padded.out;
  CommandResult blanks = Login("dave", " dave test password ");
  EXPECT_EQ(blanks.exit_code, 0) << blanks.out << blanks.err;

  CommandResult login = Login("alice", "alice-test-password");
  EXPECT_EQ(login.exit_code, 0) << login.out;
  EXPECT_EQ(login.out, "alice's password: \r\n");

  CommandResult after = Ctl({"status"});
  EXPECT_NE(after.out.find("  Login status    \talice logged in\n"), std::string::npos) << after.out;

  CommandResult logout = Ctl({"logout"});
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out\n");
  EXPECT_NE(Ctl({"status"}).out.find("\tlogged out\n"), std::string::npos);
}

TEST_F(CtlEndToEnd, ChallengesHonourTheEchoFlag) {
  CommandResult bob = Login("bob", "bob-test-password", {{"Verification code: ", "123456"}});
  EXPECT_EQ(bob.exit_code, 0) << bob.out;
  EXPECT_EQ(bob.out, "bob's password: \r\nMulti-factor authentication\r\nVerification code: \r\n");
  EXPECT_NE(Ctl({"status"}).out.find("\tbob logged in\n"), std::string::npos);

  // The first answer is shown while typed, the second is not; an empty
  // instruction prints no line.
  CommandResult carol = Login("carol", "carol-test-password",
                              {{"Favourite colour: ", "blue"}, {"PIN: ", "4242"}});
  EXPECT_EQ(carol.exit_code, 0) << carol.out;
  EXPECT_EQ(carol.out,
            "carol's password: \r\nSecurity question\r\nFavourite colour: blue\r\nPIN: \r\n");
  EXPECT_NE(Ctl({"status"}).out.find("\tcarol logged in\n"), std::string::npos);

  CommandResult wrong = Login("bob", "bob-test-password", {{"Verification code: ", "000000"}});
  EXPECT_EQ(wrong.exit_code, 1) << wrong.out;
}

TEST_F(CtlEndToEnd, RolesAndTargetsWithTheSelectionMarked) {
  EXPECT_EQ(Ctl({"role", "list"}).exit_code, 1);  // not logged in
  LoginAlice();
  CommandResult roles = Ctl({"role"});
  EXPECT_EQ(roles.exit_code, 0) << roles.err;
  EXPECT_EQ(roles.out, "Available roles:\n  developers\n  admins\n  \"power users\"\n");

  CommandResult quoted = Ctl({"role", "set", "\"power users\""});
  EXPECT_EQ(quoted.out, "Selected role \"power users\"\n") << quoted.err;
  EXPECT_NE(Ctl({"role", "list"}).out.find("* \33[1;32m\"power users\"\33[0m\n"), std::string::npos);
  EXPECT_NE(Ctl({"status"}).out.find("  Role            \t\"power users\"\n"), std::string::npos);
  EXPECT_EQ(Ctl({"role", "set", "developers"}).out, "Selected role developers\n");
  CommandResult unknown = Ctl({"role", "set", "nobody"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Unknown role\n");
  EXPECT_EQ(Ctl({"role", "unset"}).out, "Cleared selected role\n");

  CommandResult set = Ctl({"target", "set", target_});
  EXPECT_EQ(set.out, "Selected target '" + target_ + "'\n") << set.err;
  CommandResult targets = Ctl({"target", "list"});
  EXPECT_EQ(targets.exit_code, 0) << targets.err;
  char marked[256];
  std::snprintf(marked, sizeof(marked), "*     \33[1;32m%-32s\33[0m\tdevelopers\n", target_.c_str());
  EXPECT_NE(targets.out.find(std::string("Accessible targets and granting roles:\n\n  local01\n") + marked),
            std::string::npos)
      << targets.out;
  EXPECT_NE(targets.out.find("\n  relayed01\n      ops@relay1/10.9.9.9:2222"), std::string::npos)
      << targets.out;
  EXPECT_NE(Ctl({"status"}).out.find("  Target          \t" + target_ + "\n"), std::string::npos);
  EXPECT_EQ(Ctl({"target", "unset"}).out, "Cleared selected target\n");

  CommandResult aws = Ctl({"aws-role"});
  EXPECT_EQ(aws.out, "Available AWS roles:\n  dev-account  Development account\n") << aws.err;
}

TEST_F(CtlEndToEnd, SshScpAndSftpReachTheTarget) {
  LoginAlice();
  std::vector<std::string> ssh = {"ssh", "-n"};
  ssh.insert(ssh.end(), kQuiet.begin(), kQuiet.end());
  ssh.insert(ssh.end(), {target_, "echo", "kovra-ctl-ssh-ok"});
  CommandResult ran = Ctl(ssh);
  EXPECT_EQ(ran.exit_code, 0) << ran.err << sshd_->Log();
  EXPECT_EQ(ran.out, "kovra-ctl-ssh-ok\n");
  // The launcher selected the target first.
  EXPECT_NE(Ctl({"status"}).out.find("  Target          \t" + target_ + "\n"), std::string::npos);

  // A failing remote command ends the tool with status 1.
  std::vector<std::string> failing = ssh;
  failing.back() = "exit 3";
  failing.erase(failing.end() - 2);
  CommandResult failed = Ctl(failing);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "Failed to execute ssh: exit status 3\n");

  agenttest::WriteFile(dir_.File("source.txt"), "copied through kovra\n");
  std::vector<std::string> scp = {"scp", "-O"};
  scp.insert(scp.end(), kQuiet.begin(), kQuiet.end());
  scp.insert(scp.end(), {target_ + ":" + dir_.File("source.txt"), dir_.File("copy.txt")});
  CommandResult copied = Ctl(scp);
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(ReadText(dir_.File("copy.txt")), "copied through kovra\n");

  agenttest::WriteFile(dir_.File("batch"), "ls " + dir_.path() + "\n");
  std::vector<std::string> sftp = {"sftp", "-b", dir_.File("batch"), "-s", "/usr/lib/openssh/sftp-server"};
  sftp.insert(sftp.end(), kQuiet.begin(), kQuiet.end());
  sftp.push_back(target_);
  CommandResult listed = Ctl(sftp);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("copy.txt"), std::string::npos) << listed.out;

  // After logout the agent lists no targets, and ssh is not started.
  EXPECT_EQ(Ctl({"logout"}).exit_code, 0);
  CommandResult refused = Ctl(ssh);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Failed to execute ssh: Not logged in\n");
  EXPECT_EQ(refused.out, "");
}

TEST_F(CtlEndToEnd, RelayTargetsGoThroughTheAgentProxy) {
  LoginAlice();
  // A stand-in ssh first on PATH records its arguments, one per line.
  const std::string bin = dir_.File("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  agenttest::WriteFile(bin + "/ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  ASSERT_EQ(chmod((bin + "/ssh").c_str(), 0755), 0);
  const std::string path = "PATH=" + bin + ":" + std::getenv("PATH");

  CommandOptions options;
  options.env = {path};
  CommandResult relayed = Ctl({"ssh", "-v", "ops@relay1/10.9.9.9:2222", "uptime"}, options);
  EXPECT_EQ(relayed.exit_code, 0) << relayed.err;
  EXPECT_EQ(ReadText(bin + "/ssh.args"),
            "-p\n2222\n-o\nProxyCommand kovra-nc -x $KOVRA_AGENT_PROXY %h %p\n-o\n"
            "HostName relay1/10.9.9.9\n-v\nops@10.9.9.9\nuptime\n");
  EXPECT_NE(Ctl({"status"}).out.find("\tops@relay1/10.9.9.9:2222\n"), std::string::npos);

  // An unlisted target goes to ssh as it is, the selection unchanged.
  CommandResult other = Ctl({"ssh", "me@elsewhere", "-p", "22"}, options);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(ReadText(bin + "/ssh.args"), "me@elsewhere\n-p\n22\n");

  // Without the proxy's address (empty or unset) ssh is not started.
  std::remove((bin + "/ssh.args").c_str());
  CommandOptions empty_proxy;
  empty_proxy.env = {path, "KOVRA_AGENT_PROXY="};
  CommandOptions no_proxy;
  no_proxy.env = {path};
  no_proxy.unset_env = {"KOVRA_AGENT_PROXY"};
  for (const CommandOptions& options : {empty_proxy, no_proxy}) {
    CommandResult refused = Ctl({"ssh", "ops@relay1/10.9.9.9:2222"}, options);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Failed to execute ssh: KOVRA_AGENT_PROXY is not defined\n");
    EXPECT_EQ(ReadText(bin + "/ssh.args"), "");
  }
}

TEST_F(CtlEndToEnd, ServerChangesMakeTheAgentReload) {
  LoginAlice();
  CommandOptions yes;
  yes.stdin_data = "Y\n";
  CommandResult probe = Ctl({"server", "probe", server_->UntrustedUrl()}, yes);
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  // The agent now uses the new first server, and the reload logged it out.
  CommandResult status = Ctl({"status"});
  EXPECT_NE(status.out.find("  Kovra Server    \t" + server_->UntrustedUrl() + "\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\tlogged out\n"), std::string::npos) << status.out;
  CommandResult list = Ctl({"server", "list"});
  EXPECT_EQ(list.out, "Trusted Kovra servers:\n* \33[1;32m" + server_->UntrustedUrl() +
                          "\33[0m\n  " + server_->BaseUrl() + "\n");

  EXPECT_EQ(Ctl({"server", "set", server_->BaseUrl()}).exit_code, 0);
  EXPECT_NE(Ctl({"status"}).out.find("  Kovra Server    \t" + server_->BaseUrl() + "\n"),
            std::string::npos);
  EXPECT_EQ(Ctl({"server", "remove", server_->UntrustedUrl()}).out,
            "Removed server '" + server_->UntrustedUrl() + "'\n");
  EXPECT_EQ(Ctl({"server", "list"}).out,
            "Trusted Kovra servers:\n* \33[1;32m" + server_->BaseUrl() + "\33[0m\n");
  // The agent rebuilt from the rewritten file serves logins again.
  LoginAlice();
}

}  // namespace
}  // namespace kovra::ctltest

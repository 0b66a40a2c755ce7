// SSH through the agent proxy, end to end: kovra-agent-ctl starts ssh or scp
// with kovra-nc as ProxyCommand; kovra-nc asks the daemon's proxy socket for
// a CONNECT; the daemon opens a websocket to the test server's forwarder,
// which reaches a real loopback sshd.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent/daemon_harness.h"
#include "tests/agent/sshd_harness.h"
#include "tests/support/run_command.h"
#include "tests/support/test_server.h"

namespace kovra::agenttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole reply frame that agentCall expects; another type or another payload fails the
// comparison.
const Bytes kSuccess = Frame(6, U32(0));

// Keep ssh and scp away from the user's own configuration and prompts.
const std::vector<std::string> kQuiet = {
    "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
    "-o", "IdentityFile=/dev/null", "-o", "LogLevel=ERROR"};

// Each test gets its own test server, sshd and daemon, started in that order because each needs
// something from the one before: sshd trusts the server's CA key, the scenario names the sshd's
// port, and the daemon's configuration holds the server's URL. Members are destroyed in reverse
// order, so daemon_ goes first of the three and dir_, with the files they use, goes last.
class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = CurrentUser();
    auto server = testing::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The empty second field leaves AuthorizedKeysFile at "none", so a login can succeed only with
    // a certificate signed by the server's CA.
    sshd_ = std::make_unique<Sshd>(SshdOptions{server_->SshCaPublicKey(), ""});
    ASSERT_TRUE(sshd_->ok()) << sshd_->Log();
    // The only host: behind the relay "relay", its forwarder target mapped
    // to the sshd.
    const std::string port = std::to_string(sshd_->port());
    const nlohmann::json ssh_all = {{"shell", true}, {"exec", true}, {"file_transfer", true}};
    // The service address is the name that target_ uses, and connect_to is where the forwarder
    // really connects. The principal must be the current user, the one account that sshd's
    // AllowUsers lets in.
    ASSERT_TRUE(server_->PatchScenario(
        {{"hosts",
          {{{"id", "host-relayed"},
            {"common_name", "relayed01"},
            {"addresses", {"127.0.0.1"}},
            {"services",
             {{{"service", "SSH"},
               {"address", "relay/127.0.0.1"},
               {"port", sshd_->port()},
               {"connect_to", "127.0.0.1:" + port}}}},
            {"principals", {{{"principal", me_}, {"roles", {"role-dev"}}, {"ssh", ssh_all}}}}}}}}));
    target_ = me_ + "@relay/127.0.0.1:" + port;

    config_ = dir_.File("agent.json");
    WriteFile(config_, nlohmann::json{{"trusted_servers",
                                       {{{"url", server_->BaseUrl()}, {"tls_cert", ReadFile(server_->CaPemPath())}}}}}
                           .dump());
    DaemonOptions o;
    o.args = {"-s", "-d", "-config", config_, "-aws-credentials-file", dir_.File("aws")};
    o.set_env["TMPDIR"] = dir_.path();
    daemon_ = std::make_unique<Daemon>(o);
    daemon_->WaitForStdoutLines(5);
    ASSERT_FALSE(daemon_->AgentSocket().empty()) << daemon_->Stderr();
  }

  // Opens a new agent connection for each call. A failed ASSERT leaves only this helper, so the
  // calling test still runs on.
  void agentCall(uint8_t type, const Bytes& payload = {}) {
    AgentClient c(daemon_->AgentSocket());
    ASSERT_EQ(c.Call(type, payload), kSuccess);
  }
  void login() { agentCall(126, Cat({Str("alice"), Str("alice-test-password")})); }

  // Runs a program with the agent's environment and kovra-nc on PATH.
  testing::CommandResult Run(std::vector<std::string> argv, std::chrono::seconds timeout = 60s) {
    testing::CommandOptions options;
    // The directory of kovra-nc comes first in PATH, so the built program is found before an
    // installed one of the same name.
    options.env = {"SSH_AUTH_SOCK=" + daemon_->AgentSocket(),
                   "KOVRA_AGENT_PROXY=" + daemon_->ExportedValue("KOVRA_AGENT_PROXY"),
                   std::string("PATH=") + KOVRA_NC_DIR + ":" + std::getenv("PATH")};
    options.timeout = timeout;
    auto result = testing::RunCommand(argv, options);
    EXPECT_TRUE(result);
    // A program that could not be run is recorded as a failure above, and the default result lets
    // the caller carry on without a check of its own.
    return result.value_or(testing::CommandResult{});
  }
  // kovra-agent-ctl <command> [quiet options] <args...>
  testing::CommandResult ctl(const std::string& command, const std::vector<std::string>& args,
                             std::chrono::seconds timeout = 60s) {
    std::vector<std::string> argv = {KOVRA_CTL_PATH, command};
    // The quiet options go ahead of the arguments because those start with the target or file
    // names, and ssh takes what follows the host as the remote command.
    argv.insert(argv.end(), kQuiet.begin(), kQuiet.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, timeout);
  }
  int openForwarders() {
    auto state = server_->State();
    // -1 differs from both counts the tests compare with, 0 and 1, so an unreadable state cannot
    // pass for "all closed".
    if (!state) return -1;
    int open = 0;
    for (const auto& f : (*state)["forwarders"]) open += f["status"] == 0 && f["closed"] == false;
    return open;
  }

  // A remote command that runs until the tunnel is cut by `cut`.
  void expectSessionCut(const std::function<void()>& cut) {
    login();
    // Written by the ssh thread and read only after join(), so it needs no lock.
    testing::CommandResult session;
    // Left alone, the remote command would sleep for 60 seconds, and the 90 second limit leaves
    // room for that. A session that ends soon after cut() was therefore ended by it, not by the
    // timeout or by itself.
    std::thread ssh([&] { session = ctl("ssh", {target_, "echo started; sleep 60; echo finished"}, 90s); });
    const auto deadline = Clock::now() + 20s;
    while (openForwarders() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(openForwarders(), 1);
    // The forwarder opens before the SSH handshake has run through it; the pause gives the session
    // time to get going before it is cut.
    std::this_thread::sleep_for(500ms);
    const auto start = Clock::now();
    cut();
    ssh.join();
    // The clock runs from just before cut() until ssh has exited, so the bound covers the call
    // itself as well as the client noticing the lost tunnel.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_NE(session.exit_code, 0);
    EXPECT_EQ(session.out.find("finished"), std::string::npos) << session.out;
    EXPECT_EQ(openForwarders(), 0);
  }

  std::string me_;
  TempDir dir_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<Sshd> sshd_;
  std::unique_ptr<Daemon> daemon_;
  std::string target_;
  std::string config_;
};

TEST_F(TunnelEndToEnd, SshAndScpReachTheTargetThroughTheRelay) {
  login();
  auto ssh = ctl("ssh", {target_, "echo through-the-relay"});
  ASSERT_EQ(ssh.exit_code, 0) << ssh.err << daemon_->Stderr() << sshd_->Log();
  EXPECT_EQ(ssh.out, "through-the-relay\n");

  // 16 MiB up and back down again, byte for byte.
  std::string data(16u << 20, '\0');
  // The fixed seed gives the same bytes on every run, so a failed transfer can be repeated. The
  // cast below keeps the low 8 bits of each number.
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>(random());
  const std::string up = dir_.File("up.bin"), remote = dir_.File("remote.bin"), down = dir_.File("down.bin");
  WriteFile(up, data);
  // sshd runs on this machine, so the "remote" path is also in dir_ and the uploaded copy can be
  // read directly below.
  auto put = ctl("scp", {up, target_ + ":" + remote});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  auto get = ctl("scp", {target_ + ":" + remote, down});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  // Compared inside EXPECT_TRUE, so a mismatch does not print two 16 MiB strings.
  EXPECT_TRUE(ReadFile(remote) == data);
  EXPECT_TRUE(ReadFile(down) == data);
  auto sum = testing::RunCommand({"/usr/bin/sha256sum", up, down});
  ASSERT_TRUE(sum);
  // sha256sum prints one line per file, starting with 64 hex digits. The first 64 characters are
  // the sum of up, and the 64 after the first newline are the sum of down.
  EXPECT_EQ(sum->out.substr(0, 64), sum->out.substr(sum->out.find('\n') + 1, 64));
  // Every tunnel went through the forwarder and is closed again.
  EXPECT_EQ(openForwarders(), 0);
  auto state = server_->State();
  ASSERT_TRUE(state);
  // One ssh and two scp runs need at least three tunnels. The list has to keep closed forwarders
  // for this count to hold.
  EXPECT_GE((*state)["forwarders"].size(), 3u);
}

TEST_F(TunnelEndToEnd, LogoutCutsARunningSession) {
  expectSessionCut([&] { agentCall(127); });
}

TEST_F(TunnelEndToEnd, ReloadCutsARunningSession) {
  // The path is that of the unchanged configuration, so the reload by itself has to cut the
  // session, not a changed setting.
  expectSessionCut([&] { agentCall(192, Str(config_)); });
}

TEST_F(TunnelEndToEnd, LoggedOutConnectShowsTheAgentsText) {
  // There is no login() before this. kovra-nc runs directly, not under ssh, so its own exit status
  // and exact error text can be checked.
  auto nc = Run({std::string(KOVRA_NC_DIR) + "/kovra-nc", "-x", daemon_->ExportedValue("KOVRA_AGENT_PROXY"),
                 "relay/127.0.0.1", std::to_string(sshd_->port())});
  EXPECT_EQ(nc.exit_code, 1);
  EXPECT_EQ(nc.err, "logged out\n");
}

}  // namespace
}  // namespace kovra::agenttest

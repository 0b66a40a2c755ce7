// The daemon under load: 200 connections signing at once while the
// configuration is reloaded every 100 ms and 300 idle half-open connections
// sit on the socket. Every request is answered, other clients are still
// served, and afterwards the daemon holds as many descriptors and threads
// as before.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"
#include "tests/agent/sshd_harness.h"
#include "tests/support/test_server.h"

namespace kovra::agenttest {
namespace {

const Bytes kSuccess = Frame(6, U32(0));

// -1 when the daemon's descriptors cannot be listed: it is not dumpable, so
// only root may look.
int openDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits until `probe` gives `want` (or the time is up); the last value.
template <class Probe>
int waitFor(int want, Probe probe, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int got = probe();
  while (got != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = probe();
  }
  return got;
}

TEST(AgentLoad, SigningUnderReloadsWithHalfOpenConnections) {
  testing::TestServerOptions options;
  options.scenario = {
      {"users", {{"alice", {{"password", "alice-test-password"}, {"unix_account", CurrentUser()}}}}}};
  auto server = testing::TestServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();

  TempDir dir;
  const nlohmann::json config = {
      {"trusted_servers", {{{"url", (*server)->BaseUrl()}, {"tls_cert", ReadFile((*server)->CaPemPath())}}}}};
  WriteFile(dir.File("agent.json"), config.dump());
  ::chmod(dir.File("agent.json").c_str(), 0600);
  DaemonOptions o;
  o.args = {"-config", dir.File("agent.json"), "-aws-credentials-file", dir.File("aws")};
  o.set_env["TMPDIR"] = dir.path();
  Daemon daemon = Daemon::StartServing(o);
  daemon.WaitForStdoutLines(5);
  ASSERT_FALSE(daemon.AgentSocket().empty()) << daemon.Stderr();
  const pid_t pid = daemon.pid();

  {
    AgentClient c(daemon.AgentSocket());
    ASSERT_EQ(c.Call(126, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);
  }
  // The steady state: no connection open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int fds_before = openDescriptors(pid);
  const int threads_before = threads(pid);
  if (fds_before < 0) std::printf("descriptor count not checked: /proc/%d/fd is root's only\n", int(pid));
  ASSERT_GT(threads_before, 0);

  {  // The single-client figure, for comparison with the loaded one below.
    CommandResult single = RunCommand({KOVRA_AGENT_LOAD_PROGRAM, "-socket", daemon.AgentSocket(), "-connections", "1",
                                       "-signs", "500", "-timeout-s", "60"},
                                      {}, 120);
    std::printf("single client: %s", single.out.c_str());
    EXPECT_EQ(single.status, 0) << single.out << single.err;
  }
  {
    // 300 clients that send half a length field and then nothing.
    std::vector<std::unique_ptr<AgentClient>> half_open;
    for (int i = 0; i < 300; ++i) {
      half_open.push_back(std::make_unique<AgentClient>(daemon.AgentSocket()));
      half_open.back()->SendRaw({0, 0});
    }
    {  // Others are still served beside them.
      AgentClient c(daemon.AgentSocket());
      EXPECT_EQ(ReplyReader(c.Call(142)).type, 143);
    }

    CommandResult load = RunCommand({KOVRA_AGENT_LOAD_PROGRAM, "-socket", daemon.AgentSocket(),
                                     "-connections", "200", "-signs", "100", "-reload", dir.File("agent.json"),
                                     "-reload-every-ms", "100", "-timeout-s", "60"},
                                    {}, 240);
    std::printf("200 clients: %s", load.out.c_str());
    EXPECT_EQ(load.status, 0) << load.out << load.err;
    EXPECT_NE(load.out.find("answered=20200 failed=0"), std::string::npos) << load.out;

    {  // And still after the load.
      AgentClient c(daemon.AgentSocket());
      EXPECT_EQ(ReplyReader(c.Call(142)).type, 143);
    }
  }

  // Everything the connections held is given back.
  if (fds_before >= 0) {
    EXPECT_EQ(waitFor(fds_before, [&] { return openDescriptors(pid); }), fds_before);
  }
  EXPECT_EQ(waitFor(threads_before, [&] { return threads(pid); }), threads_before);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace kovra::agenttest

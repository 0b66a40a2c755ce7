// The daemon process's protections: the signals that end it, SIGPIPE, core
// files and dumpability, the child environment in the trace, the peer's
// user, and running out of descriptors.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"

namespace kovra::agenttest {
namespace {

namespace fs = std::filesystem;

std::string procLine(pid_t pid, const std::string& file, const std::string& prefix) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST(DaemonHardening, HangupAndQuitEndItLikeTerm) {
  TempDir dir;
  for (int sig : {SIGHUP, SIGQUIT, SIGTERM}) {
    Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir));
    d.WaitForStdoutLines(5);
    ASSERT_EQ(CountSocketFolders(dir), 1);
    d.Signal(sig);
    EXPECT_EQ(d.Wait(), 0) << sig;
    EXPECT_EQ(CountSocketFolders(dir), 0) << sig;
  }
}

TEST(DaemonHardening, NoSigpipeNoCoreNotDumpable) {
  TempDir dir;
  Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir));
  d.WaitForStdoutLines(5);
  const std::string ignored = procLine(d.pid(), "status", "SigIgn:");
  ASSERT_FALSE(ignored.empty());
  EXPECT_NE(std::stoull(ignored.substr(7), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0ULL) << ignored;
  const std::string core = procLine(d.pid(), "limits", "Max core file size");
  std::istringstream limits(core.substr(18));
  std::string soft, hard;
  limits >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  EXPECT_EQ(hard, "0") << core;
  if (::geteuid() != 0) {
    // A process that is not dumpable has its /proc files owned by root.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(d.pid()) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // A client that leaves before its reply does not end the daemon.
  for (int i = 0; i < 20; ++i) {
    AgentClient c(d.AgentSocket());
    c.Send(142);
  }
  AgentClient probe(d.AgentSocket());
  EXPECT_EQ(Hex(probe.Call(11)), "000000050c00000000");
}

TEST(DaemonHardening, DebugTraceNamesTheChildVariablesOnly) {
  TempDir dir;
  DaemonOptions o = IsolatedDaemonOptions(dir, {"-d", "/bin/true"});
  o.set_env["KOVRA_TEST_SECRET"] = "do-not-log-this-value";
  Daemon d(o);
  EXPECT_EQ(d.Wait(), 0);
  const std::string err = d.Stderr();
  const auto env = err.find("env: [");
  ASSERT_NE(env, std::string::npos) << err;
  const std::string line = err.substr(env, err.find('\n', env) - env);
  EXPECT_NE(line.find("KOVRA_TEST_SECRET"), std::string::npos) << line;
  EXPECT_NE(line.find("SSH_AUTH_SOCK"), std::string::npos) << line;
  EXPECT_EQ(line.find('='), std::string::npos) << line;
  EXPECT_EQ(err.find("do-not-log-this-value"), std::string::npos);
}

TEST(DaemonHardening, OnlyTheOwnUserAndRootAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  // A socket that everyone may reach, so that only the daemon's check stands.
  std::string open_dir = (fs::temp_directory_path() / "kovra-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(open_dir.data()), nullptr);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  struct Remove {
    std::string path;
    ~Remove() { fs::remove_all(path); }
  } remove{open_dir};
  Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir, {"-a", open_dir + "/agent"}));
  d.WaitForStdoutLines(5);
  ASSERT_EQ(::chmod((open_dir + "/agent").c_str(), 0777), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    (open_dir + "/agent").copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    const uint8_t request[] = {0, 0, 0, 1, 11};
    (void)::send(fd, request, sizeof(request), MSG_NOSIGNAL);
    uint8_t reply[64];
    const ssize_t n = ::read(fd, reply, sizeof(reply));
    ::_exit(n == 0 || n < 0 ? 0 : 1);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  AgentClient mine(d.AgentSocket());
  EXPECT_EQ(Hex(mine.Call(11)), "000000050c00000000");
}

TEST(DaemonHardening, OutOfDescriptorsPausesAndRecovers) {
  TempDir dir;
  Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir));
  d.WaitForStdoutLines(5);
  const std::string idle_threads = procLine(d.pid(), "status", "Threads:");
  // One connection served in full first. In the sanitized build this also
  // matters: UBSan checks a type's vtable the first time it meets it, through
  // a pipe of its own, which it cannot open once descriptors run out.
  {
    AgentClient first(d.AgentSocket());
    ASSERT_EQ(Hex(first.Call(11, {})), "000000050c00000000");
  }
  // ...and its thread gone.
  for (int i = 0; i < 200 && procLine(d.pid(), "status", "Threads:") != idle_threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Leave the daemon a few descriptors more than it uses now.
  rlimit old{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight{48, old.rlim_max};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<AgentClient>(d.AgentSocket()));
  // Accept now fails with every connection still queued: the daemon waits
  // instead of spinning on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = cpuTicks(d.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = cpuTicks(d.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "ticks in one second: " << used;
  // Descriptors come back: the queued clients are served in turn.
  clients.clear();
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  AgentClient probe(d.AgentSocket());
  EXPECT_EQ(Hex(probe.Call(11, {})), "000000050c00000000") << d.Stderr();
}

}  // namespace
}  // namespace kovra::agenttest

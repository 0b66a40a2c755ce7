// Sign requests per second over a real agent socket: kovra-agent-unix's
// ephemeral key with rsa-sha2-256, the same against OpenSSH's ssh-agent
// holding an RSA 2048 key, and the raw RSA 2048 signing rate of the crypto
// layer for reference. Not part of the test suite; run by hand:
//
//   agent_sign_benchmark [seconds per loop, default 3]
//
// The three loops run in alternating rounds of 50, so that load on the
// machine falls on all of them alike.
//
// The kovra figure needs a logged-in agent (the ephemeral key is listed only
// then): the benchmark starts the test server and a daemon pinned to it and
// logs in, or uses the agent at KOVRA_BENCH_SOCKET when that is set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/rsa.h"
#include "tests/agent/daemon_harness.h"
#include "tests/agent/sshd_harness.h"
#include "tests/support/test_server.h"

namespace kovra::agenttest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPerRound = 50;

// One measured loop: `round` runs kPerRound operations and says whether all
// succeeded. Rounds of the three loops alternate so that load on the machine
// falls on all of them alike.
struct Meter {
  std::function<bool()> round;
  double seconds = 0;
  long count = 0;
  bool failed = false;
  void Run() {
    if (failed || !round) return;
    const auto t0 = Clock::now();
    failed = !round();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    count += kPerRound;
  }
  double Rate() const { return failed || seconds == 0 ? 0 : count / seconds; }
};

// The last identity the agent lists (kovra lists its ephemeral key last).
Bytes lastIdentity(AgentClient& c) {
  ReplyReader r(c.Call(11));
  if (r.type != 12) return {};
  const uint32_t count = r.U32();
  std::string blob;
  for (uint32_t i = 0; i < count; ++i) {
    blob = r.String();
    r.String();
  }
  return Bytes(blob.begin(), blob.end());
}

// Sign requests with rsa-sha2-256 for the agent's last identity.
std::function<bool()> agentRound(const std::string& socket) {
  auto client = std::make_shared<AgentClient>(socket);
  const Bytes blob = lastIdentity(*client);
  if (blob.empty()) return {};
  const Bytes request = Frame(13, Cat({Str(blob), Str(std::string(64, 'x')), U32(2)}));
  return [client, request] {
    for (int i = 0; i < kPerRound; ++i) {
      client->SendRaw(request);
      const Bytes reply = client->ReadFrame();
      if (reply.size() < 5 || reply[4] != 14) return false;
    }
    return true;
  };
}

// OpenSSH's ssh-agent holding a new RSA 2048 key, for the life of the object.
struct SshAgent {
  TempDir dir;
  pid_t pid = -1;
  std::string socket;
  SshAgent() {
    const std::string sock = dir.File("ssh-agent.sock");
    if (RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir.File("key")})
            .status != 0) {
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && ::access(sock.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    if (RunCommand({"/usr/bin/ssh-add", "-q", dir.File("key")}, {{"SSH_AUTH_SOCK", sock}}).status == 0) {
      socket = sock;
    }
  }
  ~SshAgent() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

// A daemon pinned to a fresh test server, logged in; its socket, or "".
struct LoggedInAgent {
  std::unique_ptr<testing::TestServer> server;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Daemon> daemon;
  std::string socket;
};
LoggedInAgent startLoggedInAgent() {
  LoggedInAgent a;
  auto server = testing::TestServer::Start();
  if (!server) return a;
  a.server = std::move(*server);
  a.dir = std::make_unique<TempDir>();
  WriteFile(a.dir->File("agent.json"), "{\"trusted_servers\": [{\"url\": \"" + a.server->BaseUrl() + "\"}]}");
  DaemonOptions o;
  o.args = {"-s", "-config", a.dir->File("agent.json"), "-tls-cert", a.server->CaPemPath(),
            "-aws-credentials-file", a.dir->File("aws")};
  o.set_env["TMPDIR"] = a.dir->path();
  a.daemon = std::make_unique<Daemon>(o);
  a.daemon->WaitForStdoutLines(5);
  AgentClient c(a.daemon->AgentSocket());
  if (c.Call(126, Cat({Str("alice"), Str("alice-test-password")})) == Frame(6, U32(0))) {
    a.socket = a.daemon->AgentSocket();
  }
  return a;
}

}  // namespace
}  // namespace kovra::agenttest

int main(int argc, char** argv) {
  using namespace kovra::agenttest;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

  auto key = kovra::crypto::RsaPrivateKey::Generate(2048);
  if (!key) return 1;
  const std::vector<uint8_t> data(64, 'x');
  Meter raw{[&] {
    for (int i = 0; i < kPerRound; ++i) {
      if (!key->Sign(kovra::crypto::DigestAlgorithm::kSha256, data)) return false;
    }
    return true;
  }};

  SshAgent ssh_agent;
  Meter openssh{ssh_agent.socket.empty() ? std::function<bool()>() : agentRound(ssh_agent.socket)};

  LoggedInAgent started;
  std::string sock;
  if (const char* env = std::getenv("KOVRA_BENCH_SOCKET")) {
    sock = env;
  } else {
    started = startLoggedInAgent();
    sock = started.socket;
  }
  Meter kovra{sock.empty() ? std::function<bool()>() : agentRound(sock)};

  const auto end = Clock::now() + std::chrono::duration<double>(seconds * 3);
  while (Clock::now() < end) {
    raw.Run();
    openssh.Run();
    kovra.Run();
  }
  std::printf("raw RSA 2048 SHA-256 signatures (crypto layer): %8.1f /s\n", raw.Rate());
  std::printf("ssh-agent sign requests (rsa-sha2-256):         %8.1f /s\n", openssh.Rate());
  std::printf("kovra-agent-unix sign requests (rsa-sha2-256):  %8.1f /s  (%.2fx raw, %.2fx ssh-agent)\n",
              kovra.Rate(), raw.Rate() > 0 ? kovra.Rate() / raw.Rate() : 0,
              openssh.Rate() > 0 ? kovra.Rate() / openssh.Rate() : 0);
  return 0;
}

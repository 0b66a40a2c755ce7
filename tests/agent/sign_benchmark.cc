// Sign requests per second over a real agent socket: kovra-agent-unix's
// ephemeral key with rsa-sha2-256, the same against OpenSSH's ssh-agent
// holding an RSA 2048 key, and the raw RSA 2048 signing rate of the crypto
// layer for reference. Not part of the test suite; run by hand:
//
//   agent_sign_benchmark [seconds]
//
// The kovra figure needs a logged-in agent (the ephemeral key is listed only
// then): the benchmark starts the test server and a daemon pinned to it and
// logs in, or uses the agent at KOVRA_BENCH_SOCKET when that is set.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

double RawRate(double seconds) {
  auto key = crypto::RsaPrivateKey::Generate(2048);
  if (!key) return 0;
  const std::string data(64, 'x');
  const std::vector<uint8_t> bytes(data.begin(), data.end());
  long n = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  while (Clock::now() < end) {
    if (!key->Sign(crypto::DigestAlgorithm::kSha256, bytes)) return 0;
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The last identity the agent lists (kovra lists its ephemeral key last).
Bytes LastIdentity(AgentClient& c) {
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

double AgentRate(const std::string& socket, double seconds) {
  AgentClient c(socket);
  const Bytes blob = LastIdentity(c);
  if (blob.empty()) return 0;
  const Bytes request = Frame(13, Cat({Str(blob), Str(std::string(64, 'x')), U32(2)}));
  long n = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    c.SendRaw(request);
    const Bytes reply = c.ReadFrame();
    if (reply.size() < 5 || reply[4] != 14) return 0;
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

double SshAgentRate(double seconds) {
  TempDir dir;
  const std::string sock = dir.File("ssh-agent.sock");
  if (RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", dir.File("key")})
          .status != 0) {
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && ::access(sock.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  double rate = 0;
  if (RunCommand({"/usr/bin/ssh-add", "-q", dir.File("key")}, {{"SSH_AUTH_SOCK", sock}}).status == 0) {
    rate = AgentRate(sock, seconds);
  }
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return rate;
}

// A daemon pinned to a fresh test server, logged in; its socket, or "".
struct LoggedInAgent {
  std::unique_ptr<testing::TestServer> server;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Daemon> daemon;
  std::string socket;
};
LoggedInAgent StartLoggedInAgent() {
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
  const double raw = RawRate(seconds);
  std::printf("raw RSA 2048 SHA-256 signatures:         %8.1f /s\n", raw);
  const double ssh_agent = SshAgentRate(seconds);
  std::printf("ssh-agent sign requests (rsa-sha2-256):  %8.1f /s\n", ssh_agent);
  LoggedInAgent started;
  std::string sock;
  if (const char* env = std::getenv("KOVRA_BENCH_SOCKET")) {
    sock = env;
  } else {
    started = StartLoggedInAgent();
    sock = started.socket;
  }
  if (sock.empty()) {
    std::printf("kovra-agent-unix: no logged-in agent\n");
  } else {
    const double kovra = AgentRate(sock, seconds);
    std::printf("kovra-agent-unix sign requests:          %8.1f /s  (%.2fx raw, %.2fx ssh-agent)\n", kovra,
                raw > 0 ? kovra / raw : 0, ssh_agent > 0 ? kovra / ssh_agent : 0);
  }
  return 0;
}

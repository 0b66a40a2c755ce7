// kovra-agent-load: a load generator for an agent socket.
//
//   kovra-agent-load -socket PATH [-connections 200] [-signs 100]
//                    [-reload CONFIG -reload-every-ms 100] [-timeout-s 120]
//
// First takes the last identity the agent lists, which is its ephemeral key
// (listed only while the agent is logged in; every connection may sign with
// it). Then opens N connections at once; each asks for the identities and
// makes M sign requests (rsa-sha2-256 over 64 bytes) with that key. With
// -reload, one more connection asks the agent to reload CONFIG at the given
// interval for as long as the signers run (a reload logs the agent out, so
// later identities answers may be empty; signing goes on). Prints one
// summary line:
//
//   connections=200 signs=20000 answered=20000 failed=0 reloads=57 p50_ms=1.92 p99_ms=7.41 max_ms=12.3 seconds=9.8
//
// and exits 0 when every request got its expected reply, 1 otherwise, 2 on
// bad options. Every request is bounded by -timeout-s, so a stuck agent ends
// the run instead of hanging it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "secsh/agent/messages.h"
#include "secsh/buffer.h"
#include "utils/cmdline/flag_set.h"

namespace kovra::agentload {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One blocking client connection with a deadline on every read.
class Connection {
 public:
  explicit Connection(const std::string& path, std::chrono::seconds timeout) : timeout_(timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return;
    fd_ = std::move(fd);
  }
  bool ok() const { return fd_.valid(); }

  // Sends one frame and reads one reply frame; empty on any failure.
  Result<Bytes> Call(const Bytes& request) {
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd_.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return Fail("send failed");
      sent += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + timeout_;
    const agent::ReadFunction read = [&](std::span<uint8_t> out) -> Result<size_t> {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail("timed out");
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Fail("timed out");
      const ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n < 0) return Fail("read failed");
      return static_cast<size_t>(n);
    };
    auto message = agent::ReadMessage(buffer_, read);
    if (!message) return std::unexpected(message.error());
    const auto body = message->Rest();
    return Bytes(body.begin(), body.end());
  }

 private:
  platform::Fd fd_;
  std::chrono::seconds timeout_;
  // Replies may be larger than requests (a long identities list).
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(256 * 1024);
};

// The blob of the last identity of an identities answer body, or empty.
Bytes lastIdentity(const Bytes& body) {
  secsh::Reader r{secsh::ByteView(body)};
  auto type = r.ReadU8();
  if (!type || *type != agent::SSH2_AGENT_IDENTITIES_ANSWER) return {};
  auto answer = agent::IdentitiesAnswer::Decode(r);
  if (!answer || answer->entries.empty()) return {};
  return answer->entries.back().blob;
}

struct Totals {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  std::mutex mu;  // guards latencies_ms
  std::vector<double> latencies_ms;
};

void runSigner(const std::string& socket, const Bytes& blob, int signs, std::chrono::seconds timeout,
               Totals& totals) {
  Connection c(socket, timeout);
  if (!c.ok()) {
    totals.failed += 1 + signs;
    return;
  }
  auto identities = c.Call(agent::IdentitiesRequest{}.Encode());
  if (identities && !identities->empty() && (*identities)[0] == agent::SSH2_AGENT_IDENTITIES_ANSWER) {
    ++totals.answered;
  } else {
    ++totals.failed;
  }
  const Bytes data(64, 'x');
  const Bytes request =
      agent::SignRequest{secsh::ByteView(blob), secsh::ByteView(data), agent::SSH_AGENT_RSA_SHA2_256}.Encode();
  std::vector<double> mine;
  mine.reserve(static_cast<size_t>(signs));
  for (int i = 0; i < signs; ++i) {
    const auto t0 = Clock::now();
    auto reply = c.Call(request);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!reply || reply->empty() || (*reply)[0] != agent::SSH2_AGENT_SIGN_RESPONSE) {
      totals.failed += signs - i;
      break;
    }
    ++totals.answered;
    mine.push_back(ms);
  }
  std::lock_guard lock(totals.mu);
  totals.latencies_ms.insert(totals.latencies_ms.end(), mine.begin(), mine.end());
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

int main(int argc, char** argv) {
  cmdline::FlagSet flags("kovra-agent-load");
  std::string socket, reload;
  int64_t connections = 200, signs = 100, reload_every_ms = 100, timeout_s = 120;
  flags.String(&socket, "socket", "", "Agent socket (default $SSH_AUTH_SOCK)");
  flags.Int(&connections, "connections", 200, "Concurrent connections");
  flags.Int(&signs, "signs", 100, "Sign requests per connection");
  flags.String(&reload, "reload", "", "Configuration file to reload while signing");
  flags.Int(&reload_every_ms, "reload-every-ms", 100, "Interval between reloads");
  flags.Int(&timeout_s, "timeout-s", 120, "Longest wait for one reply");
  const cmdline::ParseOutcome outcome = flags.Parse(argc, argv);
  if (!outcome.ok()) {
    std::fprintf(stderr, "%s%s", outcome.error.empty() ? "" : (outcome.error + "\n").c_str(), flags.Usage().c_str());
    return outcome.status == cmdline::ParseStatus::kHelp ? 0 : 2;
  }
  if (socket.empty()) {
    const char* env = std::getenv("SSH_AUTH_SOCK");
    socket = env ? env : "";
  }
  if (socket.empty() || connections <= 0 || signs < 0 || reload_every_ms <= 0 || timeout_s <= 0) {
    std::fprintf(stderr, "kovra-agent-load: a socket and positive counts are needed\n%s", flags.Usage().c_str());
    return 2;
  }
  const auto timeout = std::chrono::seconds(timeout_s);

  Bytes blob;
  {
    Connection c(socket, timeout);
    auto identities = c.ok() ? c.Call(agent::IdentitiesRequest{}.Encode()) : Result<Bytes>(Fail("no agent"));
    if (identities) blob = lastIdentity(*identities);
  }
  if (blob.empty()) {
    std::fprintf(stderr, "kovra-agent-load: the agent at %s lists no key to sign with (log in first)\n",
                 socket.c_str());
    return 1;
  }

  Totals totals;
  std::atomic<bool> signing{true};
  std::atomic<long> reloads{0};
  std::atomic<long> reload_failures{0};
  std::thread reloader;
  if (!reload.empty()) {
    reloader = std::thread([&] {
      Connection c(socket, timeout);
      const Bytes request = agent::ReloadRequest{reload}.Encode();
      while (signing.load()) {
        auto reply = c.ok() ? c.Call(request) : Result<Bytes>(Fail("not connected"));
        if (reply && !reply->empty() && (*reply)[0] == agent::SSH_AGENT_SUCCESS) {
          ++reloads;
        } else {
          ++reload_failures;
          if (!c.ok() || !reply) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(reload_every_ms));
      }
    });
  }

  const auto t0 = Clock::now();
  std::vector<std::thread> signers;
  signers.reserve(static_cast<size_t>(connections));
  for (int64_t i = 0; i < connections; ++i) {
    signers.emplace_back(runSigner, std::cref(socket), std::cref(blob), static_cast<int>(signs), timeout, std::ref(totals));
  }
  for (auto& t : signers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  signing = false;
  if (reloader.joinable()) reloader.join();

  std::sort(totals.latencies_ms.begin(), totals.latencies_ms.end());
  const double p50 = percentile(totals.latencies_ms, 0.50);
  const double p99 = percentile(totals.latencies_ms, 0.99);
  const double max = totals.latencies_ms.empty() ? 0 : totals.latencies_ms.back();
  std::printf(
      "connections=%lld signs=%lld answered=%ld failed=%ld reloads=%ld reload_failures=%ld p50_ms=%.2f p99_ms=%.2f "
      "max_ms=%.2f seconds=%.2f\n",
      static_cast<long long>(connections), static_cast<long long>(connections * signs), totals.answered.load(),
      totals.failed.load(), reloads.load(), reload_failures.load(), p50, p99, max, seconds);
  std::fflush(stdout);
  return totals.failed.load() == 0 && reload_failures.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kovra::agentload

int main(int argc, char** argv) { return kovra::agentload::main(argc, argv); }

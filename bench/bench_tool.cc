// kovra-bench: the measuring loops of bench/run that must not carry an
// interpreter's cost. bench/bench.py starts the processes and calls it:
//
//   kovra-bench sign SECONDS KOVRA_SOCKET [SSH_AGENT_SOCKET]
//       sign requests per second over one connection, rsa-sha2-256 and
//       rsa-sha2-512, against raw RSA 2048 signing in-process (crypto
//       layer); rounds of every loop alternate. Also the single-client
//       latency of kovra's rsa-sha2-256 requests.
//   kovra-bench identities COUNT SOCKET
//       the latency of COUNT identities requests, one connection (their
//       median, minimum and every figure).
//   kovra-bench requests COUNT SOCKET
//       COUNT requests over COUNT/100 connections: identities, then sign
//       requests for the last identity.
//   kovra-bench keygen COUNT
//       RSA 2048 key generations in the crypto layer.
//
// Every answer is one JSON object on standard output; times in
// microseconds, rates per second.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/rsa.h"

namespace kovra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint8_t kSignRequest = 13;
constexpr uint8_t kSignResponse = 14;
constexpr uint8_t kFailure = 5;
constexpr uint8_t kUnknownRequest = 99;
constexpr uint32_t kRsaSha256 = 2;
constexpr uint32_t kRsaSha512 = 4;
constexpr int kPerRound = 20;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void putU32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putString(Bytes& out, const Bytes& s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One agent connection, blocking, framed requests and answers.
class AgentConnection {
 public:
  static std::optional<AgentConnection> Open(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
      ::close(fd);
      return std::nullopt;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return AgentConnection(fd);
  }
  AgentConnection(AgentConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AgentConnection(const AgentConnection&) = delete;
  ~AgentConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends a framed request (length prefix included) and reads the answer's
  // body into `answer`; false on any failure.
  bool Call(const Bytes& framed, Bytes& answer) {
    size_t sent = 0;
    while (sent < framed.size()) {
      const ssize_t n = ::write(fd_, framed.data() + sent, framed.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    uint8_t head[4];
    if (!readFull(head, 4)) return false;
    answer.resize(getU32(head));
    return readFull(answer.data(), answer.size()) && !answer.empty();
  }

 private:
  explicit AgentConnection(int fd) : fd_(fd) {}
  bool readFull(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_;
};

Bytes framed(uint8_t type, const Bytes& body) {
  Bytes out;
  putU32(out, static_cast<uint32_t>(body.size() + 1));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The blob of the last identity listed (kovra lists its ephemeral key last).
std::optional<Bytes> lastIdentity(AgentConnection& conn) {
  Bytes answer;
  if (!conn.Call(framed(kRequestIdentities, {}), answer) || answer[0] != kIdentitiesAnswer || answer.size() < 5) {
    return std::nullopt;
  }
  const uint32_t count = getU32(&answer[1]);
  size_t at = 5;
  std::optional<Bytes> blob;
  for (uint32_t i = 0; i < count; ++i) {
    for (int field = 0; field < 2; ++field) {
      if (at + 4 > answer.size()) return std::nullopt;
      const uint32_t len = getU32(&answer[at]);
      at += 4;
      if (at + len > answer.size()) return std::nullopt;
      if (field == 0) blob = Bytes(answer.begin() + at, answer.begin() + at + len);
      at += len;
    }
  }
  return blob;
}

Bytes signFrame(const Bytes& blob, uint32_t flags) {
  Bytes body;
  putString(body, blob);
  putString(body, Bytes(64, 'x'));
  putU32(body, flags);
  return framed(kSignRequest, body);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// One measured loop; `op` does one operation. Rounds of every meter
// alternate, so that machine load falls on all of them alike.
struct Meter {
  Meter(std::string n, std::function<bool()> o) : name(std::move(n)), op(std::move(o)) {}
  std::string name;
  std::function<bool()> op;
  double seconds = 0;
  long count = 0;
  bool failed = false;
  std::vector<double> latencies;
  void Round() {
    if (failed || !op) return;
    for (int i = 0; i < kPerRound; ++i) {
      const auto t0 = Clock::now();
      if (!op()) {
        failed = true;
        return;
      }
      const auto d = Clock::now() - t0;
      seconds += std::chrono::duration<double>(d).count();
      latencies.push_back(micros(d));
      ++count;
    }
  }
  double Rate() const { return failed || seconds == 0 ? 0 : static_cast<double>(count) / seconds; }
};

int sign(double seconds, const std::string& kovra_socket, const std::string& ssh_agent_socket) {
  auto key = crypto::RsaPrivateKey::Generate(2048);
  if (!key) return 1;
  const Bytes data(64, 'x');

  std::vector<Meter> meters;
  meters.emplace_back("raw_sha256", [&] { return key->Sign(crypto::DigestAlgorithm::kSha256, data).has_value(); });
  meters.emplace_back("raw_sha512", [&] { return key->Sign(crypto::DigestAlgorithm::kSha512, data).has_value(); });
  std::vector<AgentConnection> conns;
  conns.reserve(4);  // the meters point into it
  auto add_agent = [&](const std::string& prefix, const std::string& path) {
    if (path.empty()) return;
    auto conn = AgentConnection::Open(path);
    if (!conn) return;
    auto blob = lastIdentity(*conn);
    if (!blob) return;
    conns.push_back(std::move(*conn));
    AgentConnection* c = &conns.back();
    for (auto [suffix, flags] : {std::pair{"_sha256", kRsaSha256}, std::pair{"_sha512", kRsaSha512}}) {
      auto answer = std::make_shared<Bytes>();
      meters.emplace_back(prefix + suffix, [c, answer, frame = signFrame(*blob, flags)] {
        return c->Call(frame, *answer) && (*answer)[0] == kSignResponse;
      });
    }
  };
  add_agent("kovra", kovra_socket);
  add_agent("ssh_agent", ssh_agent_socket);
  // The round trip of a request that needs no work (an unknown type, which
  // both agents answer with a failure): what the socket and two process
  // wake-ups cost on this machine, the floor under every sign request.
  for (auto [name, path] : {std::pair{"kovra_empty", kovra_socket}, std::pair{"ssh_agent_empty", ssh_agent_socket}}) {
    if (path.empty()) continue;
    auto conn = AgentConnection::Open(path);
    if (!conn) continue;
    conns.push_back(std::move(*conn));
    AgentConnection* c = &conns.back();
    auto answer = std::make_shared<Bytes>();
    meters.emplace_back(name, [c, answer, frame = framed(kUnknownRequest, {})] {
      return c->Call(frame, *answer) && (*answer)[0] == kFailure;
    });
  }

  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  do {
    for (auto& m : meters) m.Round();
  } while (Clock::now() < end);

  std::printf("{");
  const char* sep = "";
  for (const auto& m : meters) {
    std::printf("%s\"%s\": {\"rate\": %.1f, \"count\": %ld, \"p50_us\": %.1f, \"p99_us\": %.1f}", sep,
                m.name.c_str(), m.Rate(), m.count, percentile(m.latencies, 0.5), percentile(m.latencies, 0.99));
    sep = ", ";
  }
  std::printf("}\n");
  return 0;
}

int identities(int count, const std::string& socket) {
  auto conn = AgentConnection::Open(socket);
  if (!conn) return 1;
  Bytes answer;
  std::vector<double> latencies;
  const Bytes frame = framed(kRequestIdentities, {});
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!conn->Call(frame, answer) || answer[0] != kIdentitiesAnswer) return 1;
    latencies.push_back(micros(Clock::now() - t0));
  }
  std::printf("{\"p50_us\": %.1f, \"min_us\": %.1f, \"count\": %d, \"latencies_us\": [", percentile(latencies, 0.5),
              percentile(latencies, 0), count);
  const char* sep = "";
  for (double us : latencies) {
    std::printf("%s%.1f", sep, us);
    sep = ", ";
  }
  std::printf("]}\n");
  return 0;
}

int requests(int count, const std::string& socket) {
  int done = 0;
  Bytes answer;
  while (done < count) {
    auto conn = AgentConnection::Open(socket);
    if (!conn) return 1;
    auto blob = lastIdentity(*conn);
    if (!blob) return 1;
    ++done;
    const Bytes frame = signFrame(*blob, kRsaSha256);
    for (int i = 0; i < 99 && done < count; ++i, ++done) {
      if (!conn->Call(frame, answer) || answer[0] != kSignResponse) return 1;
    }
  }
  std::printf("{\"requests\": %d}\n", done);
  return 0;
}

int keygen(int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!crypto::RsaPrivateKey::Generate(2048)) return 1;
    times.push_back(micros(Clock::now() - t0));
  }
  std::printf("{\"p50_us\": %.1f, \"count\": %d}\n", percentile(times, 0.5), count);
  return 0;
}

int usage() {
  std::fputs(
      "usage: kovra-bench sign SECONDS KOVRA_SOCKET [SSH_AGENT_SOCKET]\n"
      "       kovra-bench identities COUNT SOCKET\n"
      "       kovra-bench requests COUNT SOCKET\n"
      "       kovra-bench keygen COUNT\n",
      stderr);
  return 2;
}

}  // namespace
}  // namespace kovra::bench

int main(int argc, char** argv) {
  using namespace kovra::bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "sign") {
    return sign(std::atof(args[1].c_str()), args[2], args.size() > 3 ? args[3] : "");
  }
  if (args.size() == 3 && args[0] == "identities") return identities(std::atoi(args[1].c_str()), args[2]);
  if (args.size() == 3 && args[0] == "requests") return requests(std::atoi(args[1].c_str()), args[2]);
  if (args.size() == 2 && args[0] == "keygen") return keygen(std::atoi(args[1].c_str()));
  return usage();
}

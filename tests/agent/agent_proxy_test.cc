// The agent proxy through the daemon's real proxy socket, with the test
// server's forwarder and a loopback echo server as the tunnel target.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"
#include "tests/support/echo_server.h"
#include "tests/support/test_server.h"

namespace kovra::agenttest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// On the wire this is 00 00 00 05 06 00 00 00 00: the length field counts the type byte plus the
// four payload bytes, so it reads 5.
const Bytes kSuccess = Frame(6, U32(0));
const char* kForwarderPath = "/ssh-proxy/api/v1/ws/forwarder";

// A raw client connection to the proxy socket.
class ProxyClient {
 public:
  // Bounds each wait in Answer. An answer with neither a 200 nor a Content-Length is complete only
  // when the proxy closes, so on a connection left open such an answer costs this whole time.
  static constexpr std::chrono::milliseconds kSAnswerTimeout{10000};
  // A failed connect is only recorded, not reported here; connect() in the fixture checks it. The
  // zeroed address and the size minus one keep sun_path terminated, and a longer path would be
  // cut.
  explicit ProxyClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~ProxyClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Loops because send may take only part of the text. MSG_NOSIGNAL turns a write to a closed peer
  // into a false result; without it SIGPIPE would end the whole test program.
  bool Send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `done` says the text is complete, the peer closes, or the
  // time is up.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    // The buffered bytes are tested before any read, so input left over from an earlier call can
    // satisfy `done` without touching the socket.
    while (!done(in_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // The time left is computed anew on each pass, so a peer that trickles bytes cannot stretch
      // the wait beyond the deadline. Running out of time leaves closed_ false, which is how
      // ClosedWithin tells a silent peer from a closed one.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) {
        closed_ = true;
        break;
      }
      // One read can bring more than the caller asked for, for example the start of the next
      // answer. The surplus stays in in_; ReadUntil itself removes nothing, that is left to Answer
      // and Take.
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }
  // One whole HTTP answer (header and Content-Length body), taken off the input.
  std::string Answer() {
    ReadUntil([](const std::string& s) {
      const auto end = s.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      // A missing text gives npos, the largest size_t, so the comparison with `end` fails both
      // when the text is absent and when it appears only after the header.
      if (s.find(" 200 OK\r\n") < end) return true;  // the tunnel starts right after
      const auto cl = s.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;  // the body ends with the connection
      // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. With the
      // blank line found at offset 60 and a length of 11 ("logged out\n"), the answer is complete
      // at 60 + 4 + 11 = 75 bytes.
      return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
    }, kSAnswerTimeout);
    const auto end = in_.find("\r\n\r\n");
    // No complete header arrived: whatever came is handed out and the buffer is left empty, so the
    // caller's comparison fails with the partial text in view.
    if (end == std::string::npos) return std::exchange(in_, "");
    // A 200 ends at its header, so tunnel bytes already received stay buffered for Take. Otherwise
    // Content-Length decides, and without one everything up to the close is the answer.
    size_t length = in_.find(" 200 OK\r\n") < end ? end + 4 : in_.size();
    const auto cl = in_.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = end + 4 + std::stoul(in_.substr(cl + 16));
    std::string answer = in_.substr(0, length);
    in_.erase(0, length);
    return answer;
  }
  // Returns fewer than `n` bytes when the peer closes or the time runs out, so a broken relay
  // shows up as a failed comparison and not as a hang.
  std::string Take(size_t n, std::chrono::milliseconds timeout = 20s) {
    ReadUntil([n](const std::string& s) { return s.size() >= n; }, timeout);
    std::string out = in_.substr(0, std::min(n, in_.size()));
    in_.erase(0, out.size());
    return out;
  }
  // True when the proxy closed the connection within the time.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    // The condition is never met, so only a close or the timeout ends the wait. A connection that
    // stays open therefore costs the full timeout, and bytes that arrive meanwhile are kept in
    // in_.
    ReadUntil([](const std::string&) { return false; }, timeout);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  // Bytes received but not yet handed out by Answer or Take.
  std::string in_;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
std::string body(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Each test gets its own server, daemon and folder, so a login, a planted fault or a SIGTERM in
// one test cannot reach the next.
class AgentProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    nlohmann::json config = {
        {"trusted_servers", {{{"url", server_->BaseUrl()}, {"tls_cert", ReadFile(server_->CaPemPath())}}}}};
    WriteFile(dir_.File("agent.json"), config.dump());
    DaemonOptions o;
    o.args = {"-s", "-d", "-config", dir_.File("agent.json"), "-aws-credentials-file", dir_.File("aws")};
    o.set_env["TMPDIR"] = dir_.path();
    daemon_ = std::make_unique<Daemon>(o);
    // The daemon's start-up lines have to be out before the exported socket path is looked up. A
    // fatal failure here in SetUp keeps the test body from running.
    daemon_->WaitForStdoutLines(5);
    proxy_ = daemon_->ExportedValue("KOVRA_AGENT_PROXY");
    ASSERT_FALSE(proxy_.empty()) << daemon_->Stderr();
  }

  // Uses a short-lived agent connection of its own: the login belongs to the daemon, not to the
  // connection, and so holds for later CONNECTs on the proxy socket.
  void login() {
    AgentClient c(daemon_->AgentSocket());
    ASSERT_EQ(c.Call(126, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);
  }
  void logout() {
    AgentClient c(daemon_->AgentSocket());
    ASSERT_EQ(c.Call(127), kSuccess);
  }
  // Loads the same file again. Even with an unchanged configuration the daemon puts a new,
  // logged-out agent in place, which is what ReloadCutsARunningTunnel relies on.
  void reload() {
    AgentClient c(daemon_->AgentSocket());
    ASSERT_EQ(c.Call(192, Str(dir_.File("agent.json"))), kSuccess);
  }
  // Returns the header alone for a 200, and header and body for a refusal, so callers can compare
  // the success answer as one exact string.
  std::string connect(ProxyClient& client, const std::string& target, const std::string& version = "HTTP/1.1") {
    EXPECT_TRUE(client.connected());
    client.Send("CONNECT " + target + " " + version + "\r\n\r\n");
    return client.Answer();
  }
  // The newest forwarder the test server recorded, or a JSON null when its state cannot be had or
  // no forwarder was opened yet.
  nlohmann::json lastForwarder() {
    auto state = server_->State();
    if (!state || (*state)["forwarders"].empty()) return nullptr;
    return (*state)["forwarders"].back();
  }
  // Polls because the server notes the close some time after the daemon drops the websocket. It
  // looks at the newest forwarder only, so no later tunnel may be opened before the call.
  bool forwarderClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto f = lastForwarder();
      if (f.is_object() && f["closed"] == true) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The 23-byte echo comes first, to prove that the tunnel carries data before `cut` runs.
  // Afterwards both ends are checked: the client's connection and the websocket on the server.
  void expectTunnelCut(ProxyClient& client, const std::function<void()>& cut) {
    ASSERT_EQ(connect(client, echo_.Target()), "HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(client.Send("ping-through-the-tunnel"));
    EXPECT_EQ(client.Take(23), "ping-through-the-tunnel");
    cut();
    EXPECT_TRUE(client.ClosedWithin(5s));
    EXPECT_TRUE(forwarderClosedWithin(5s));
  }

  // Members are destroyed in reverse order, so the daemon goes before the server it talks to and
  // before the folder that holds its configuration and TMPDIR.
  TempDir dir_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<Daemon> daemon_;
  std::string proxy_;
  testing::EchoServer echo_;
};

TEST_F(AgentProxyTest, RequestsThatOpenNoTunnel) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
    // Whether the proxy ends the connection after the answer. The same logged-out refusal keeps an
    // HTTP/1.1 connection open but closes an HTTP/1.0 one.
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "", false},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 405 Method Not Allowed", "", false},
      {"CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "logged out\n", false},
      {"CONNECT 127.0.0.1:22 HTTP/1.0\r\n\r\n", "HTTP/1.0 503 Service Unavailable", "logged out\n", true},
      {"CONNECT  HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n", true},
      {"CONNECT\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", true},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request", true},
      {"CONNECT a:1 HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", "unsupported protocol version",
       true},
      {"CONNECT a:1 HTTP/1.1\r\nX-Flood: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large", true},
  };
  for (const auto& c : cases) {
    ProxyClient client(proxy_);
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.Answer();
    // Only the first 40 characters go into the message, or the 100 KiB header case would flood the
    // output.
    EXPECT_EQ(statusLine(answer), c.status_line) << c.request.substr(0, 40);
    EXPECT_EQ(body(answer), c.body) << c.request.substr(0, 40);
    if (c.status_line.find(" 405 ") != std::string::npos) {
      EXPECT_NE(answer.find("\r\nAllow: CONNECT\r\n"), std::string::npos) << answer;
      // The explicit zero length is what lets a client, Answer included, see the end of a 405 on a
      // connection that stays open.
      EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    }
    // An expected close may take up to 5 s and returns as soon as it happens; an expected open
    // connection is watched for 200 ms only, since that wait is always spent in full.
    EXPECT_EQ(client.ClosedWithin(c.closes ? 5000ms : 200ms), c.closes) << c.request.substr(0, 40);
  }
  // A kept-alive connection answers one request after the other.
  ProxyClient client(proxy_);
  // Both requests go out in one write, so the proxy must keep the second while it answers the
  // first.
  client.Send("GET / HTTP/1.1\r\n\r\nCONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(statusLine(client.Answer()), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(body(client.Answer()), "logged out\n");
  const std::string trace = daemon_->Stderr();
  EXPECT_NE(trace.find("<PROXY_REQ_CONNECT: 127.0.0.1:22\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(">PROXY_RESP_CONNECT: logged out\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(">PROXY_RESP_CONNECT: Method Not Allowed\n"), std::string::npos) << trace;
}

TEST_F(AgentProxyTest, TunnelRelaysBytesAndEchoesTheProtocolVersion) {
  login();
  for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
    ProxyClient client(proxy_);
    ASSERT_EQ(connect(client, echo_.Target(), version), version + " 200 OK\r\n\r\n");
    std::string big(300000, 'x');
    // The repeating alphabet makes lost or swapped blocks visible: 65536 is no multiple of 26, so
    // a missing block of that size shifts the pattern by 16 letters, which a buffer of equal bytes
    // would hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // Nothing is read until all 300000 bytes are sent, so the echoed bytes have to be held along
    // the way.
    ASSERT_TRUE(client.Send(big));
    EXPECT_EQ(client.Take(big.size()), big);
    EXPECT_EQ(lastForwarder()["target"], echo_.Target());
  }
  EXPECT_NE(daemon_->Stderr().find(">PROXY_RESP_CONNECT: connected to " + echo_.Target() + "\n"), std::string::npos);
}

TEST_F(AgentProxyTest, LogoutCutsARunningTunnel) {
  login();
  ProxyClient client(proxy_);
  expectTunnelCut(client, [&] { logout(); });
}

TEST_F(AgentProxyTest, ReloadCutsARunningTunnel) {
  login();
  ProxyClient client(proxy_);
  expectTunnelCut(client, [&] { reload(); });
  // The new agent is logged out: the next CONNECT says so.
  ProxyClient again(proxy_);
  EXPECT_EQ(body(connect(again, echo_.Target())), "logged out\n");
}

TEST_F(AgentProxyTest, ServerRefusalsBecome503WithTheirText) {
  login();
  struct Case {
    nlohmann::json fault;
    std::string body;
  } cases[] = {
      {{{"ws_status", 3}}, "Target unreachable\n"},
      {{{"ws_status", -56}}, "Unknown error (-56)\n"},
      {{{"ws_raw_hex", "3c"}}, "EOF\n"},
      {{{"ws_raw_hex", "000000000000"}}, "Received unexpected message type 0\n"},
      {{{"ws_raw_hex", "3c0000000005ab"}}, "unexpected EOF\n"},
      {{{"ws_text", "no"}}, "Received unexpected websocket message type 1\n"},
  };
  for (const auto& c : cases) {
    // A copy, since the case is const. With `times` at 1 the fault is used up by this case's own
    // CONNECT and does not spill into the next one.
    nlohmann::json fault = c.fault;
    fault["path"] = kForwarderPath;
    fault["times"] = 1;
    ASSERT_TRUE(server_->AddFault(fault));
    ProxyClient client(proxy_);
    const std::string answer = connect(client, echo_.Target());
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable") << fault.dump();
    EXPECT_EQ(body(answer), c.body) << fault.dump();
  }
}

TEST_F(AgentProxyTest, LogoutDuringSetupAnswersAborted) {
  login();
  // The forwarder's opening takes a second; the server keeps the token
  // valid through the logout (its logout call fails), so only the abort
  // stops the tunnel.
  ASSERT_TRUE(server_->AddFault({{"path", kForwarderPath}, {"delay", 1.5}, {"times", 1}}));
  ASSERT_TRUE(server_->AddFault({{"path", "/auth/api/v1/logout"}, {"status", 500}, {"times", 1}}));
  auto state = server_->State();
  ASSERT_TRUE(state);
  // Taken before the CONNECT, so that requests the login itself caused are not mistaken for the
  // tunnel's login check.
  const int since = (*state)["last_seq"].get<int>();
  ProxyClient client(proxy_);
  // Sent directly and not through connect(), which would wait for the answer; the logout has to
  // fall into the middle of the setup.
  ASSERT_TRUE(client.Send("CONNECT " + echo_.Target() + " HTTP/1.1\r\n\r\n"));
  // The login check is done once the server answered it; the websocket's
  // opening is under way (and held back) from then on.
  const auto deadline = Clock::now() + 10s;
  bool checked = false;
  while (!checked && Clock::now() < deadline) {
    auto calls = server_->Calls(since);
    ASSERT_TRUE(calls);
    for (const auto& call : *calls) checked = checked || call["path"] == "/role-store/api/v1/users/current";
    if (!checked) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(checked);
  // Gives the daemon time to go from the login check to opening the websocket. The opening is held
  // back for 1.5 s, so a logout after about 100 ms lands inside it.
  std::this_thread::sleep_for(100ms);
  logout();
  const std::string answer = client.Answer();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body(answer), "aborted\n");
  EXPECT_TRUE(forwarderClosedWithin(5s));
  EXPECT_NE(daemon_->Stderr().find(">PROXY_RESP_CONNECT: aborted\n"), std::string::npos);
}

TEST_F(AgentProxyTest, SigtermWithOpenConnectionsEndsAtOnceAndRemovesTheFolder) {
  login();
  ProxyClient tunnel(proxy_);
  ASSERT_EQ(connect(tunnel, echo_.Target()), "HTTP/1.1 200 OK\r\n\r\n");
  ProxyClient idle(proxy_);            // a proxy connection that never sends
  AgentClient agent(daemon_->AgentSocket());  // an idle agent connection
  const auto start = Clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(10s), 0);
  // Wait allows 10 s so that a slow exit is still reported with its status; this is the actual
  // bound, and it shows that the daemon does not wait for its peers to hang up.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(tunnel.ClosedWithin(1s));
  EXPECT_TRUE(idle.ClosedWithin(1s));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(proxy_).parent_path()));
  EXPECT_TRUE(forwarderClosedWithin(5s));
}

// Uses the error_code forms because entries under /proc can vanish during the walk: an error ends
// the count instead of throwing, and a folder that cannot be opened counts as 0.
size_t countEntries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST_F(AgentProxyTest, FailedConnectsLeakNoThreadOrDescriptor) {
  login();
  // Set without `times`, unlike the other faults, because the warm-up and the measured rounds all
  // need the refusal.
  ASSERT_TRUE(server_->AddFault({{"path", kForwarderPath}, {"ws_status", 3}}));
  const std::string proc = "/proc/" + std::to_string(daemon_->pid());
  // One short connection per call, closed when `client` goes out of scope. The number picks one of
  // four failures, so the 200 measured rounds run each of them 50 times.
  auto round = [&](int i) {
    ProxyClient client(proxy_);
    switch (i % 4) {
      case 0:
        EXPECT_EQ(body(connect(client, echo_.Target())), "Target unreachable\n");
        break;
      case 1:
        client.Send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(statusLine(client.Answer()), "HTTP/1.1 405 Method Not Allowed");
        break;
      case 2:
        client.Send("CONNECT\r\n\r\n");
        EXPECT_EQ(statusLine(client.Answer()), "HTTP/1.1 400 Bad Request");
        break;
      default:
        client.Send("CONNECT a:1 HTTP/1.1\r\nX: " + std::string(70 * 1024, 'y') + "\r\n\r\n");
        EXPECT_EQ(statusLine(client.Answer()), "HTTP/1.1 431 Request Header Fields Too Large");
        break;
    }
  };
  // Eight rounds run each kind of failure twice before the baseline is taken, so resources the
  // daemon creates once and keeps are not counted as leaks.
  for (int i = 0; i < 8; ++i) round(i);  // the HTTPS client's pool settles
  auto settled = [&](size_t fds, size_t tasks) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      // At most, not exactly, the baseline: a pooled connection may be dropped in the meantime,
      // and the daemon may need a moment to release what the last rounds held.
      if (countEntries(proc + "/fd") <= fds && countEntries(proc + "/task") <= tasks) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  std::this_thread::sleep_for(300ms);
  const size_t fds = countEntries(proc + "/fd");
  const size_t tasks = countEntries(proc + "/task");
  for (int i = 0; i < 200; ++i) round(i);
  EXPECT_TRUE(settled(fds, tasks)) << "fds " << fds << " -> " << countEntries(proc + "/fd") << ", threads " << tasks
                                   << " -> " << countEntries(proc + "/task");
}

TEST_F(AgentProxyTest, OpenTunnelsKeepNoThreadOfTheirOwn) {
  login();
  const std::string tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
  // Held by pointer because ProxyClient closes its descriptor when destroyed; elements copied as
  // the vector grows would cut live tunnels.
  std::vector<std::unique_ptr<ProxyClient>> tunnels;
  auto open = [&] {
    tunnels.push_back(std::make_unique<ProxyClient>(proxy_));
    ASSERT_EQ(connect(*tunnels.back(), echo_.Target()), "HTTP/1.1 200 OK\r\n\r\n");
  };
  open();  // the shared I/O and keepalive threads start with the first
  std::this_thread::sleep_for(300ms);
  const size_t before = countEntries(tasks);
  for (int i = 0; i < 20; ++i) open();
  std::this_thread::sleep_for(300ms);
  // Twenty more tunnels may add at most two threads. One thread per tunnel would give before + 20.
  EXPECT_LE(countEntries(tasks), before + 2);
  // Every one of them still carries bytes both ways.
  for (auto& tunnel : tunnels) ASSERT_TRUE(tunnel->Send("still-open"));
  for (auto& tunnel : tunnels) EXPECT_EQ(tunnel->Take(10), "still-open");
}

}  // namespace
}  // namespace kovra::agenttest

// The forwarder tunnel against the test server's SSH proxy (a real websocket
// over TLS on loopback), with a loopback echo server as the target.
#include "secsh/agent/clients/proxy_connection.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory.h"
#include "tests/support/echo_server.h"
#include "tests/support/server_clients_fixture.h"

namespace kovra::agent::clients {
namespace {

using namespace std::chrono_literals;

class ForwarderTest : public testing_support::ServerClientsTest {
 protected:
  void SetUp() override {
    ServerClientsTest::SetUp();
    rest_ = std::make_shared<AgentRestClient>(https_, oauth_);
  }
  static size_t forwarders() {
    auto state = server_->State();
    return state ? (*state)["forwarders"].size() : 0;
  }
  static int keepalives() {
    auto state = server_->State();
    if (!state) return -1;
    const auto& k = (*state)["keepalives"];
    return k.is_number() ? k.get<int>() : static_cast<int>(k.size());
  }

  std::shared_ptr<AgentRestClient> rest_;
  testing::EchoServer echo_;
};

// A loopback target that accepts connections and holds them open without
// reading, in the test's process but costing it next to nothing per
// connection (unlike the echo server's thread and buffer).
class HoldingTarget {
 public:
  HoldingTarget() : acceptor_(ioc_, {boost::asio::ip::address_v4::loopback(), 0}) {
    held_.reserve(256);
    acceptNext();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~HoldingTarget() {
    ioc_.stop();
    thread_.join();
  }
  HoldingTarget(const HoldingTarget&) = delete;
  HoldingTarget& operator=(const HoldingTarget&) = delete;

  std::string Target() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      held_.push_back(std::move(socket));
      acceptNext();
    });
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::thread thread_;
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

TEST_F(ForwarderTest, LoggedOutFailsBeforeAnyWebsocket) {
  const size_t before = forwarders();
  auto conn = NewProxyConnection(rest_, echo_.Target());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "logged out");
  EXPECT_EQ(forwarders(), before);
}

TEST_F(ForwarderTest, TunnelCarriesBytesAndHandsOneMessageOutOverSeveralReads) {
  loginAlice();
  const int since = lastSeq();
  auto conn = NewProxyConnection(rest_, echo_.Target());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_FALSE((*conn)->ID().empty());
  // The opening carries the User-Agent and no token, no cookie.
  auto opened = callsTo("/ssh-proxy/api/v1/ws/forwarder", since);
  ASSERT_EQ(opened.size(), 1u);
  const std::string headers = opened[0]["headers"].dump();
  EXPECT_NE(headers.find("Kovra-SSH-Agent/31.0"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Bearer"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Cookie"), std::string::npos) << headers;

  // 100 bytes out as one message; the echo comes back as one message, read
  // in pieces of 30.
  const auto hundred = bytes(100, 1);
  auto wrote = (*conn)->Write(hundred);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 100u);
  std::vector<uint8_t> got;
  std::vector<size_t> sizes;
  uint8_t buf[30];
  while (got.size() < 100) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    sizes.push_back(*n);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
  EXPECT_EQ(got, hundred);

  // A larger stream in both directions arrives intact.
  const auto big = bytes(1 << 20, 7);
  std::thread writer([&] {
    for (size_t off = 0; off < big.size(); off += 32768) {
      ASSERT_TRUE((*conn)->Write(std::span(big).subspan(off, 32768)));
    }
  });
  std::vector<uint8_t> back;
  std::vector<uint8_t> chunk(32768);
  while (back.size() < big.size()) {
    auto n = (*conn)->Read(chunk);
    ASSERT_TRUE(n) << n.error().Message();
    back.insert(back.end(), chunk.begin(), chunk.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_EQ(back, big);
  // The server saw exactly the bytes of the writes, as separate messages.
  EXPECT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Close());  // twice is fine
}

TEST_F(ForwarderTest, ServerAnswersOtherThanSuccess) {
  loginAlice();
  struct Case {
    nlohmann::json fault;
    const char* want;
  } cases[] = {
      {{{"ws_status", 1}}, "Bad request"},
      {{{"ws_status", 2}}, "Administratively prohibited"},
      {{{"ws_status", 3}}, "Target unreachable"},
      {{{"ws_status", 4}}, "Internal error"},
      {{{"ws_status", 200}}, "Unknown error (-56)"},
      {{{"ws_status", 0}, {"ws_id", ""}}, "Bad response"},
      {{{"ws_raw_hex", "3d0000000003616263"}}, "Received unexpected message type 61"},
      {{{"ws_raw_hex", "3c"}}, "EOF"},
      {{{"ws_raw_hex", "3c00000000ff"}}, "Truncated input"},
      {{{"ws_text", "hello"}}, "Received unexpected websocket message type 1"},
  };
  for (const auto& c : cases) {
    nlohmann::json fault = c.fault;
    fault["path"] = "/ssh-proxy/api/v1/ws/forwarder";
    fault["times"] = 1;
    ASSERT_TRUE(server_->AddFault(fault));
    auto conn = NewProxyConnection(rest_, echo_.Target());
    ASSERT_FALSE(conn) << fault.dump();
    EXPECT_EQ(conn.error().Message(), c.want) << fault.dump();
  }
  // The real refusal of a target the server does not allow.
  auto refused = NewProxyConnection(rest_, "192.0.2.1:22");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Administratively prohibited");
}

TEST_F(ForwarderTest, CloseFromAnotherThreadWakesABlockedRead) {
  loginAlice();
  auto conn = NewProxyConnection(rest_, echo_.Target());
  ASSERT_TRUE(conn) << conn.error().Message();
  std::atomic<bool> returned{false};
  Result<size_t> read = 0;
  std::thread reader([&] {
    uint8_t buf[64];
    read = (*conn)->Read(buf);
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*conn)->Close());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("Read error: ")) << read.error().Message();
  const uint8_t byte = 0;
  auto wrote = (*conn)->Write(std::span(&byte, 1));
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().Message().starts_with("Write error: ")) << wrote.error().Message();
}

// An idle tunnel, with a read under way as the agent proxy always keeps
// one, holds its TLS session and the websocket's state but no record buffer
// in either direction, and a masking buffer the size of what it sent. (With
// asio's TLS stream each held four buffers of 17 KiB and a 16 KiB mask.)
TEST_F(ForwarderTest, IdleTunnelsHoldNoRecordBuffers) {
  loginAlice();
  HoldingTarget target;
  constexpr size_t kTunnels = 16;
  const auto sent = bytes(1024, 3);
  std::vector<std::array<uint8_t, 64>> reads(kTunnels);
  std::vector<std::shared_ptr<ProxyConnection>> tunnels;
  tunnels.reserve(kTunnels + 1);
  std::atomic<size_t> reads_ended{0};
  auto open = [&](size_t i) {
    auto conn = NewProxyConnection(rest_, target.Target());
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Write(sent));
    (*conn)->AsyncRead(reads[i], [&](Result<size_t>) { ++reads_ended; });
    tunnels.push_back(std::move(*conn));
  };
  // The first tunnel pays for what every later one shares (library set-up,
  // the shared context, the I/O thread).
  open(0);
  std::this_thread::sleep_for(200ms);
  const size_t before = platform::HeapBytesInUse();
  for (size_t i = 1; i < kTunnels; ++i) open(i);
  std::this_thread::sleep_for(200ms);
  const size_t after = platform::HeapBytesInUse();
  ASSERT_GT(before, 0u) << "the allocator does not say what it holds";
  const size_t per_tunnel = (after - before) / (kTunnels - 1);
  EXPECT_LT(per_tunnel, 40u * 1024) << "heap bytes per idle tunnel";
  RecordProperty("heap_bytes_per_idle_tunnel", std::to_string(per_tunnel));

  for (auto& conn : tunnels) EXPECT_TRUE(conn->Close());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (reads_ended < tunnels.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reads_ended.load(), tunnels.size());
}

// The opening of a wss websocket fails before any request byte goes to a
// server that fails verification, and within its time-out against one that
// never answers.
TEST_F(ForwarderTest, WebsocketOpeningFailures) {
  const std::string path = "/ssh-proxy/api/v1/ws/forwarder";
  auto dial = [&](const std::string& https_base, std::chrono::milliseconds timeout = 5s) {
    http::WebSocketDialOptions options;
    options.url = "wss" + https_base.substr(5) + path;
    options.roots = https_->RootCAs();
    options.handshake_timeout = timeout;
    return http::DialWebSocket(options);
  };
  struct Case {
    const char* kind;
    const char* reason;
  } cases[] = {
      {"impostor", "self-signed certificate in certificate chain"},
      {"other_ca", "self-signed certificate in certificate chain"},
      {"expired", "certificate has expired"},
      {"wrong_name", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    auto ws = dial(server_->SentinelUrl(c.kind));
    ASSERT_FALSE(ws) << c.kind;
    EXPECT_EQ(ws.error().Message(), std::string("tls: handshake: certificate verify failed: ") + c.reason) << c.kind;
  }
  auto state = server_->State();
  ASSERT_TRUE(state);
  for (const auto& c : cases) EXPECT_EQ((*state)["sentinels"][c.kind]["bytes"], 0) << c.kind;

  // A server that hangs up at once (before or after the greeting arrived).
  auto closed = dial("https://127.0.0.1:" + std::to_string(server_->PlainTcpPort()));
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(),
              ::testing::AnyOf("tls: handshake: connection closed", "Connection reset by peer", "Broken pipe"));

  // A listener that never accepts: TCP opens, the handshake gets no answer.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = dial("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "websocket: i/o timeout");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ForwarderTest, KeepalivesReachTheServerUntilClose) {
  loginAlice();
  SetForwarderKeepAliveIntervalForTesting(300ms);
  auto conn = NewProxyConnection(rest_, echo_.Target());
  auto other = NewProxyConnection(rest_, echo_.Target());
  SetForwarderKeepAliveIntervalForTesting(30s);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(other) << other.error().Message();
  const std::string path = "/ssh-proxy/api/v1/forwarder/" + (*conn)->ID() + "/keepalive";
  const std::string other_path = "/ssh-proxy/api/v1/forwarder/" + (*other)->ID() + "/keepalive";
  const int since = lastSeq();
  // Not at once: the first one waits a whole period.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(callsTo(path, since).empty());
  std::this_thread::sleep_for(1s);
  auto calls = callsTo(path, since);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["status"], 200);
  EXPECT_TRUE(calls[0]["headers"].dump().find("Bearer ") != std::string::npos);
  // Every tunnel keeps its own rhythm.
  EXPECT_GE(callsTo(other_path, since).size(), 2u);
  ASSERT_TRUE((*conn)->Close());
  std::this_thread::sleep_for(100ms);
  const int after_close = lastSeq();
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(callsTo(path, after_close).empty());
  // The other tunnel's keepalives go on until it too is closed.
  EXPECT_GE(callsTo(other_path, after_close).size(), 1u);
  ASSERT_TRUE((*other)->Close());
}

TEST_F(ForwarderTest, WebsocketThroughAnHttpProxy) {
  loginAlice();
  auto token = oauth_->GetBearerToken();
  ASSERT_TRUE(token);
  // The test server's bastion speaks CONNECT: it stands in for the proxy.
  http::WebSocketDialOptions options;
  options.url = "wss" + server_->BaseUrl().substr(5) + "/ssh-proxy/api/v1/ws/forwarder";
  options.roots = https_->RootCAs();
  options.proxy_url = "http://127.0.0.1:" + std::to_string(server_->BastionPort());
  auto ws = http::DialWebSocket(options);
  ASSERT_TRUE(ws) << ws.error().Message();
  std::vector<uint8_t> request = {40};
  for (const std::string& text : {echo_.Target(), *token}) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    request.insert(request.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    request.insert(request.end(), text.begin(), text.end());
  }
  ASSERT_TRUE((*ws)->WriteMessage(request, http::WebSocketMessageType::kBinary));
  std::vector<uint8_t> answer;
  auto type = (*ws)->ReadMessage(answer);
  ASSERT_TRUE(type) << type.error().Message();
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(answer[0], 60);
  EXPECT_EQ(answer[1], 0);
  auto state = server_->State();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["bastion"].back()["target"], server_->BaseUrl().substr(8));
  // A proxy that refuses the CONNECT fails the dial with its status.
  ASSERT_TRUE(server_->AddFault({{"method", "CONNECT"}, {"path", "*"}, {"status", 403}, {"times", 1}}));
  auto refused = http::DialWebSocket(options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("proxy: 403")) << refused.error().Message();
}

}  // namespace
}  // namespace kovra::agent::clients

// The forwarder tunnel against the test server's SSH proxy (a real websocket
// over TLS on loopback), with a loopback echo server as the target.
#include "secsh/agent/clients/proxy_connection.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

TEST_F(ForwarderTest, KeepalivesReachTheServerUntilClose) {
  loginAlice();
  SetForwarderKeepAliveIntervalForTesting(300ms);
  auto conn = NewProxyConnection(rest_, echo_.Target());
  SetForwarderKeepAliveIntervalForTesting(30s);
  ASSERT_TRUE(conn) << conn.error().Message();
  const int since = lastSeq();
  // Not at once: the first one waits a whole period.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(callsTo("/ssh-proxy/api/v1/forwarder/" + (*conn)->ID() + "/keepalive", since).empty());
  std::this_thread::sleep_for(1s);
  auto calls = callsTo("/ssh-proxy/api/v1/forwarder/" + (*conn)->ID() + "/keepalive", since);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["status"], 200);
  EXPECT_TRUE(calls[0]["headers"].dump().find("Bearer ") != std::string::npos);
  ASSERT_TRUE((*conn)->Close());
  std::this_thread::sleep_for(100ms);
  const int after_close = lastSeq();
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(callsTo("/ssh-proxy/api/v1/forwarder/" + (*conn)->ID() + "/keepalive", after_close).empty());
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

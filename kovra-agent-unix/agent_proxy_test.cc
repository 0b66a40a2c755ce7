// The agent proxy's HTTP side on a real UNIX socket, without a server: the
// answer without a REST client and the read time-outs (shortened through
// the test seam).
#include "kovra-agent-unix/agent_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kovra::agentunix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own proxy, listening in a fresh temporary directory and served from a
// background thread. served_ is written by that thread, so it may be read only after the join in
// TearDown.
class ProxyHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-proxy-test-XXXXXX").string();
    // mkdtemp fills in the six X's in place, so it needs a writable string, and dir_ is taken from
    // it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto listener = UnixListener::Listen(dir_ + "/proxy");
    ASSERT_TRUE(listener) << listener.error().Message();
    listener_ = std::move(*listener);
    proxy_ = std::make_unique<AgentProxy>(listener_, nullptr);
    // Set before the serving thread starts. The request limit is twice the header limit, so the
    // time a connection lasts tells which of the two cut it.
    proxy_->SetTimeoutsForTesting({.header = 300ms, .request = 600ms, .idle = 300ms});
    serving_ = std::thread([this] { served_ = proxy_->Serve(); });
  }
  void TearDown() override {
    // Shutdown comes first because it is what makes Serve return; a join before it would wait
    // forever.
    EXPECT_TRUE(proxy_->Shutdown(Clock::now() + 5s));
    serving_.join();
    EXPECT_TRUE(served_.error().Is(ErrListenerClosed()));
    std::filesystem::remove_all(dir_);
  }

  // The caller owns the descriptor and closes it. The address starts zeroed and the copy stops one
  // byte short, so the path stays terminated.
  int connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ + "/proxy").c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. A failed ASSERT leaves only this helper, not the calling test.
  static void send(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything until the proxy closes (or `limit` passes); how long it took.
  static std::pair<std::string, Clock::duration> readToClose(int fd, std::chrono::milliseconds limit = 5s) {
    const auto start = Clock::now();
    std::string in;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Recomputed on every pass, so `limit` bounds the whole read and not each poll.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) return {in, Clock::now() - start};
      in.append(buf, static_cast<size_t>(n));
    }
    // Marks a connection that was still open at the limit: the largest duration fails any upper
    // bound a test sets on it.
    return {in, Clock::duration::max()};
  }

  std::string dir_;
  std::shared_ptr<UnixListener> listener_;
  std::unique_ptr<AgentProxy> proxy_;
  std::thread serving_;
  Status served_;
};

TEST_F(ProxyHttpTest, WithoutRestClientConnectIsUnavailable) {
  const int fd = connect();
  send(fd, "CONNECT host:22 HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto [answer, took] = readToClose(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nService not available\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
  ::close(fd);
}

TEST_F(ProxyHttpTest, SlowClientsAreCutAfterTheirTimeOut) {
  struct Case {
    const char* name;
    std::string sent;
    // Set 50ms below the time-out that applies, 300ms or 600ms. The cut-short body has a complete
    // header and 3 of its 10 bytes, so the longer request limit is the one that counts.
    std::chrono::milliseconds at_least;
    std::string answered;  // prefix of what the proxy wrote before closing
  } cases[] = {
      {"silent", "", 250ms, ""},
      {"header cut short", "CONNECT host:22 HTTP/1.1\r\nX: y\r\n", 250ms, ""},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 550ms, ""},
      {"idle after an answer", "GET / HTTP/1.1\r\n\r\n", 250ms, "HTTP/1.1 405 Method Not Allowed\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = connect();
    if (!c.sent.empty()) send(fd, c.sent);
    auto [answer, took] = readToClose(fd);
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, 3s) << c.name;
    EXPECT_TRUE(answer.starts_with(c.answered)) << c.name << ": " << answer;
    if (c.answered.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    }
    ::close(fd);
  }
  // The header's time counts from the request's start: a header sent a byte
  // at a time is cut as well.
  const int fd = connect();
  // 54 bytes with no line end after the last header, so the header never completes. At 30ms a
  // byte, sending all of it takes at least 1.62s.
  const std::string request = "CONNECT host:22 HTTP/1.1\r\nX-Slow: " + std::string(20, 'z');
  const auto start = Clock::now();
  bool cut = false;
  for (char ch : request) {
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(30ms);
    pollfd p{fd, POLLIN, 0};
    // A poll without waiting notices the close between two bytes; readable with nothing to read
    // means the proxy has closed.
    if (::poll(&p, 1, 0) > 0) {
      char b;
      if (::read(fd, &b, 1) <= 0) {
        cut = true;
        break;
      }
    }
  }
  EXPECT_TRUE(cut);
  // Under 1s is less than the full 1.62s of sending, so the proxy must have ended it midway.
  EXPECT_LT(Clock::now() - start, 1s);
  ::close(fd);
}

}  // namespace
}  // namespace kovra::agentunix

// The relay through the test server's bastion: first bytes behind the 200
// answer, half-close, refusing answers and unreachable bastions.
#include "kovra-cmd/forward/forward.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback_port.h"
#include "tests/support/test_server.h"

namespace kovra::cmd {
namespace {

// A target on loopback: says its banner on accept, then reads to the end of
// the data and answers "got:<data>" before closing.
class BannerTarget {
 public:
  // Binds to port 0, so the kernel picks a free port, which getsockname then reports. Bind and
  // listen come before the thread starts: once the constructor returns, port() is final and a
  // client can connect even if accept has not been reached. One connection is served.
  explicit BannerTarget(std::string banner) : banner_(std::move(banner)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      [[maybe_unused]] ssize_t w = ::write(c, banner_.data(), banner_.size());
      std::string data;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
      // Reached only after read has returned 0 or failed, so the target does not answer until the
      // client's side is closed. Receiving "got:" therefore shows that the end of input was passed
      // on.
      const std::string answer = "got:" + data;
      w = ::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // If nobody connected, the thread still sits in accept; the shutdown wakes it, and without that
  // join would wait forever. The join is needed because the thread uses banner_.
  ~BannerTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string banner_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// In-memory ends of the relay.
struct Streams {
  std::string input;
  std::size_t offset = 0;
  std::mutex mu;
  std::string output, error;
  bool output_closed = false;

  // The callbacks hold `this`, so the Streams object must stay in place for as long as the relay
  // uses them.
  RelayStreams Relay() {
    RelayStreams r;
    // Hands out the input piece by piece and returns 0 once it is used up, which is the end of
    // input. With "client data" and a buffer of 4096 the calls give 11, then 0.
    r.read_input = [this](std::span<char> out) -> Result<std::size_t> {
      const std::size_t n = std::min(out.size(), input.size() - offset);
      std::copy_n(input.data() + offset, n, out.data());
      offset += n;
      return n;
    };
    r.write_output = [this](std::span<const char> data) -> Status {
      std::lock_guard lock(mu);
      output.append(data.data(), data.size());
      return {};
    };
    r.close_output = [this]() -> Status {
      output_closed = true;
      return {};
    };
    r.write_error = [this](std::string_view text) { error += text; };
    return r;
  }
};

// Every test has a server of its own, so faults added in one test cannot reach another.
class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    bastion_ = "127.0.0.1:" + std::to_string(server_->BastionPort());
  }
  std::unique_ptr<testing::TestServer> server_;
  std::string bastion_;
};

TEST_F(ForwardTest, BytesBehindTheAnswerComeFirstAndTheEndOfInputHalfCloses) {
  BannerTarget target("SSH-2.0-banner\r\n");
  const std::string where = "127.0.0.1:" + std::to_string(target.port());
  // The fault is tied to this target's address and makes the banner arrive together with the 200
  // answer. Bytes read along with the answer must then be passed on, not dropped.
  ASSERT_TRUE(server_->AddFault({{"method", "CONNECT"}, {"path", where}, {"coalesce", true}}));
  Streams s;
  s.input = "client data";
  // "TCP" and "Connect" are written this way on purpose: both arguments are accepted in any case.
  ASSERT_TRUE(Forward(s.Relay(), "TCP", where, "Connect", "tcp", bastion_));
  // One string checks the order and the half-close together: the banner first, then the answer the
  // target gives only after the input has ended.
  EXPECT_EQ(s.output, "SSH-2.0-banner\r\ngot:client data");
  EXPECT_TRUE(s.output_closed);
  auto state = server_->State();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["bastion"].back()["target"], where);
}

TEST_F(ForwardTest, RefusingAnswersGoToStandardErrorWithTheirStatus) {
  struct Case {
    int status;
    std::string reason, body;
  };
  for (const Case& c : {Case{403, "Forbidden", "access denied by policy\n"},
                        Case{407, "Proxy Authentication Required", "log in first\n"}}) {
    // Each fault matches every CONNECT, so the previous one must be removed first.
    ASSERT_TRUE(server_->ClearFaults());
    ASSERT_TRUE(server_->AddFault(
        {{"method", "CONNECT"}, {"path", "*"}, {"status", c.status}, {"reason", c.reason}, {"body", c.body}}));
    Streams s;
    auto st = Forward(s.Relay(), "tcp", "127.0.0.1:22", "connect", "tcp", bastion_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "failed to connect to Kovra SSH Bastion: " + std::to_string(c.status) + " " + c.reason);
    // The body goes to the error stream and is not repeated in the message, while the output stays
    // empty because no relay began.
    EXPECT_EQ(s.error, c.body);
    EXPECT_TRUE(s.output.empty());
  }
}

TEST_F(ForwardTest, ArgumentsAndUnreachableBastionsFailBeforeAnyRelay) {
  // Shared by all the calls below, so the check of s.error at the end covers every one of them.
  Streams s;
  EXPECT_EQ(Forward(s.Relay(), "udp", "h:1", "connect", "tcp", bastion_).error().Message(),
            "unsupported protocol: udp");
  EXPECT_EQ(Forward(s.Relay(), "tcp", "h:1", "socks", "tcp", bastion_).error().Message(),
            "unsupported proxy method: socks");
  // Given as "UDP" and reported as "udp": the name is lowered before it is checked.
  EXPECT_EQ(Forward(s.Relay(), "tcp", "h:1", "connect", "UDP", bastion_).error().Message(),
            "unsupported http proxy bearer protocol: udp");
  // The plain TCP listener closes at once: no answer.
  const std::string closing = "127.0.0.1:" + std::to_string(server_->PlainTcpPort());
  auto st = Forward(s.Relay(), "tcp", "127.0.0.1:22", "connect", "tcp", closing);
  ASSERT_FALSE(st);
  // Only the beginning is compared, as rfind with position 0 is a starts-with test. The dropped
  // CONNECT below has its full text checked.
  EXPECT_EQ(st.error().Message().rfind("failed to read http connect response: ", 0), 0u) << st.error().Message();
  ASSERT_TRUE(server_->AddFault({{"method", "CONNECT"}, {"path", "*"}, {"drop", true}}));
  st = Forward(s.Relay(), "tcp", "127.0.0.1:22", "connect", "tcp", bastion_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to read http connect response: unexpected EOF");
  // A port nobody listens on.
  const std::string nobody = "127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort());
  st = Forward(s.Relay(), "tcp", "127.0.0.1:22", "connect", "tcp", nobody);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to connect to Kovra SSH Bastion: dial tcp " + nobody + ": connect: connection refused");
  EXPECT_TRUE(s.error.empty());
}

}  // namespace
}  // namespace kovra::cmd

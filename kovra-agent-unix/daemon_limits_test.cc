// The agent socket's limits and the ways out that bypass Serve, on a Daemon
// in this process with short limits (the production ones are constants).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovra-agent-unix/daemon.h"
#include "kovra-agent-unix/unix_socket.h"
#include "secsh/agent/messages.h"
#include "utils/logging/logger.h"

namespace kovra::agentunix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// mkdtemp replaces the trailing X's inside the buffer it is given, so the pattern must be a
// writable string of its own; an empty result reports failure and the callers assert against it.
std::string makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "kovra-limits-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? pattern : "";
}

// Success only means that the kernel queued the connection on the listening socket, possibly
// before the daemon has accepted it. Whether it is served shows later, by reading. A failed
// connect gives an empty Fd.
Fd connect(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return Fd();
  return fd;
}

// What the daemon sent before it closed the connection, or nullopt when it
// kept it open for `wait`.
std::optional<Bytes> readUntilClosed(const Fd& fd, std::chrono::milliseconds wait) {
  Bytes got;
  // The deadline is fixed once, so bytes trickling in cannot stretch the total wait beyond `wait`.
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    uint8_t buf[256];
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    // End of file and a read error, such as a reset by the peer, both count as closed; what
    // arrived before is kept.
    if (n <= 0) return got;
    got.insert(got.end(), buf, buf + n);
  }
}

// The assertion sits in a void helper, so a short write fails the test but leaves only this
// function.
void send(const Fd& fd, const Bytes& bytes) { ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), ssize_t(bytes.size())); }

class DaemonLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    socket_ = dir_ + "/agent";
    auto listener = UnixListener::Listen(socket_);
    ASSERT_TRUE(listener) << listener.error().Message();
    // The cap of 2 lets a third connection go over it, and 200 ms keeps the time-out tests short.
    daemon_ = std::make_unique<Daemon>(ServeLimits{.max_connections = 2,
                                                   .frame_timeout = std::chrono::milliseconds(200),
                                                   .accept_pause = std::chrono::milliseconds(10)});
    // Serve blocks its caller until a stop, so it gets a thread of its own. `status_` is written
    // there and read only after the join.
    serving_ = std::thread([this, l = std::shared_ptr<UnixListener>(std::move(*listener))] {
      status_ = daemon_->Serve(l);
    });
  }
  void TearDown() override {
    // The stop request has to come before the join, since it is what makes Serve return. The
    // daemon is destroyed only after that thread has ended.
    daemon_->RequestStop(0);
    serving_.join();
    EXPECT_EQ(status_, 0);
    daemon_.reset();
    fs::remove_all(dir_);
  }

  std::string dir_, socket_;
  std::unique_ptr<Daemon> daemon_;
  std::thread serving_;
  int status_ = -1;
};

TEST_F(DaemonLimits, ConnectionsOverTheCapAreClosedAtOnce) {
  Fd a = connect(socket_);
  Fd b = connect(socket_);
  Fd c = connect(socket_);
  ASSERT_TRUE(a.valid() && b.valid() && c.valid());
  // Over the cap, connecting still succeeds; the refusal shows as an end of file with no reply
  // bytes before it.
  auto refused = readUntilClosed(c, std::chrono::seconds(5));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->empty());
  // The two within the cap stay open, idle, beyond the frame time-out.
  EXPECT_FALSE(readUntilClosed(a, std::chrono::milliseconds(400)));
  // A short wait is enough here, because b has already been idle during the 400 ms spent on a,
  // twice the frame time-out.
  EXPECT_FALSE(readUntilClosed(b, std::chrono::milliseconds(10)));
  // Once one goes, a new one is served again.
  a.Reset();
  bool served = false;
  // The daemon notices the closed peer in its own time, so early attempts may still be refused. A
  // refused attempt ends quickly with an empty reply; one that stays open for 100 ms yields
  // nullopt and counts as served.
  for (int i = 0; i < 50 && !served; ++i) {
    Fd d = connect(socket_);
    served = !readUntilClosed(d, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

TEST_F(DaemonLimits, HalfSentFramesTimeOut) {
  struct Case {
    Bytes sent;
    // The first case stops after two of the four length bytes. The second sends the whole length,
    // 9, but only two bytes of the body, so the error text no longer mentions the header.
    std::string text;
  } cases[] = {{{0, 0}, "Truncated header: i/o timeout"}, {{0, 0, 0, 9, 11, 1}, "i/o timeout"}};
  for (const auto& c : cases) {
    Fd fd = connect(socket_);
    send(fd, c.sent);
    const auto start = std::chrono::steady_clock::now();
    auto reply = readUntilClosed(fd, std::chrono::seconds(5));
    ASSERT_TRUE(reply) << c.text;
    EXPECT_EQ(*reply, agent::FailureReply{c.text}.Encode());
    // The bound is below the 200 ms limit because the daemon may start timing before `start` is
    // taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  }
}

// The ways out that never reach Shutdown still remove the socket folder.
TEST(DaemonExit, TerminateAndFatalLogRemoveTheSocketFolder) {
  for (int way = 0; way < 2; ++way) {
    const std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    // Both ways end the whole process, so each runs in a forked child and the parent inspects what
    // is left.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static Daemon daemon;
      daemon.SetSocketDirectory(dir);
      if (way == 0) std::terminate();
      logging::Fatalf("fatal: {}", "test");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // std::terminate must still die by SIGABRT after the cleanup; for the fatal log line any
    // normal exit is accepted.
    EXPECT_TRUE(way == 0 ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT : WIFEXITED(status)) << way;
    EXPECT_FALSE(fs::exists(dir)) << way;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace kovra::agentunix

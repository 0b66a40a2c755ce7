/*
 * Checks the process protections against the real kernel. What cannot be undone, such as the core
 * limit, runs in a forked child; the signal handling that one test changes is put back before its
 * assertions.
 */
#include "platform/process_guard.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/fd_io.h"
#include "platform/process.h"

namespace kovra::platform {
namespace {

TEST(ProcessGuard, NoCoreAndNotDumpable) {
  // In a child, so that this test process stays as it was.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit code tells the failures apart: 2 when the call failed, 1 when a value is wrong.
    // _exit keeps the child from running the test program's exit handlers.
    if (!DisableCoreDumps()) ::_exit(2);
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    ::_exit(::prctl(PR_GET_DUMPABLE) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcessGuard, PeerUidOfASocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Both ends are closed before the assertions, so a failed ASSERT leaks no descriptor.
  auto uid = PeerUid(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(PeerUid(-1));
}

TEST(ProcessGuard, WipeClearsAndDescriptorLimitHolds) {
  std::array<uint8_t, 16> secret;
  secret.fill(0x5a);
  Wipe(secret);
  for (uint8_t b : secret) EXPECT_EQ(b, 0);
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  const size_t soft = RaiseDescriptorLimit(4096);
  EXPECT_GE(soft, std::min<size_t>(before.rlim_cur, 4096));
}

TEST(ProcessGuard, SpawnedProgramsGetTheDefaultSigpipe) {
  // A daemon ignores SIGPIPE; what it starts must not inherit that.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // sh passes ignored signals on to grep, which prints its own mask.
  auto child = Spawn({.argv = {"sh", "-c", "grep SigIgn /proc/self/status"}, .capture_output = true});
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child) << child.error().Message();
  std::string out;
  std::array<uint8_t, 256> buf;
  for (;;) {
    auto n = ReadSome(child->output.get(), buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  ASSERT_TRUE(WaitForExit(child->pid));
  ASSERT_NE(out.find(':'), std::string::npos) << out;
  // The mask is hexadecimal with signal n at bit n-1: SIGPIPE is 13, so its bit is 0x1000.
  const unsigned long mask = std::stoul(out.substr(out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1UL << (SIGPIPE - 1)), 0UL) << out;
}

}  // namespace
}  // namespace kovra::platform

/*
 * Starts programs with posix_spawn, turns their wait status into an error, and moves the calling
 * program into the background. Spawn gives the caller the pid and, if output was asked for, the
 * read end of a pipe; WaitForExit later reaps that pid. For a background start, ForkIntoBackground
 * forks and then returns only in the child, which hands the channel to FinishBackgroundStart when
 * it is ready. The parent meanwhile waits on that channel, prints what arrives and exits.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/errno_error.h"
#include "platform/error_text.h"
#include "platform/fd_io.h"

extern char** environ;

namespace kovra::platform {
namespace {

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnAttributes() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return attr_ok_ && actions_ok_; }
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// The pointers borrow from the strings, which must outlive the array; the null at the end is what
// exec expects.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Process> Spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return Fail("no program to run");
  SpawnAttributes spawn;
  if (!spawn.ok()) return Fail("posix_spawn set-up failed");

  Process process;
  Fd write_end;
  if (request.capture_output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError(errno));
    process.output = Fd(fds[0]);
    // The parent must not keep this end open after Spawn returns, or the reader would not see the
    // end of the output when the child is gone.
    write_end = Fd(fds[1]);
    if (::posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(spawn.actions(), write_end.get(), STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_addopen(spawn.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
      return Fail("posix_spawn set-up failed");
    }
  }
  // A program never inherits an ignored SIGPIPE (the daemon ignores it).
  short flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (::posix_spawnattr_setsigdefault(spawn.attr(), &defaults) != 0) return Fail("posix_spawn set-up failed");
  if (request.unblock_signals) {
    sigset_t none;
    sigemptyset(&none);
    if (::posix_spawnattr_setsigmask(spawn.attr(), &none) != 0) return Fail("posix_spawn set-up failed");
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (::posix_spawnattr_setflags(spawn.attr(), flags) != 0) return Fail("posix_spawn set-up failed");

  std::vector<char*> argv = pointers(request.argv);
  std::vector<char*> envp;
  if (request.env) envp = pointers(*request.env);
  char** env = request.env ? envp.data() : environ;
  // Without a path, argv[0] is looked up in PATH; a given path is run as it stands, and argv[0] is
  // then free to differ from it.
  const int rc = request.path.empty()
                     ? ::posix_spawnp(&process.pid, argv[0], spawn.actions(), spawn.attr(), argv.data(), env)
                     : ::posix_spawn(&process.pid, request.path.c_str(), spawn.actions(), spawn.attr(), argv.data(),
                                     env);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return std::unexpected(ErrnoError(rc));
  return process;
}

Status ExitStatusError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return {};
    return Fail(fmt::format("exit status {}", WEXITSTATUS(wait_status)));
  }
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::strsignal(WTERMSIG(wait_status));
    std::string text = name ? name : fmt::format("signal {}", WTERMSIG(wait_status));
    LowerErrorTextStart(text);
    return Fail("signal: " + text);
  }
  return Fail("unknown exit status");
}

// Captured output should be read to its end before this call: a child that has filled the pipe
// blocks in its write and does not exit.
Status WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ErrnoError(errno));
  }
  return ExitStatusError(status);
}

void Kill(pid_t pid) {
  // A pid of 0 would hit the caller's own process group, and -1 every process it may signal.
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace kovra::platform

namespace kovra::platform {
namespace {

void redirectToNull(int target, int flags) {
  const int null = ::open("/dev/null", flags | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, target);
  ::close(null);
}

}  // namespace

Result<Fd> ForkIntoBackground() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ErrnoError(errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(ErrnoError(errno));
  if (child == 0) {
    read_end.Reset();
    ::setsid();
    redirectToNull(STDIN_FILENO, O_RDONLY);
    return write_end;
  }

  // Otherwise the parent's own write end would keep the pipe open and the loop below would not see
  // its end.
  write_end.Reset();
  std::string text;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = ReadSome(read_end.get(), buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  int status = 1;
  // Text means that the start succeeded, and the parent exits with 0 once it is printed. No text
  // means that the channel closed without a report, so the child's exit status is passed on: a
  // child that exits with 3 makes the parent exit with 3, and one killed by a signal gives 1.
  if (!text.empty()) {
    status = WriteAll(STDOUT_FILENO, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ? 0 : 1;
  } else {
    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
  }
  // _Exit skips exit handlers and destructors, so the parent does not undo state that the running
  // child still relies on.
  std::_Exit(status);
}

// The text must not be empty: the parent would take that for a failed start and wait for the child
// to exit.
void FinishBackgroundStart(Fd channel, std::string_view text, bool keep_stderr) {
  (void)WriteAll(channel.get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  channel.Reset();
  redirectToNull(STDOUT_FILENO, O_WRONLY);
  if (!keep_stderr) redirectToNull(STDERR_FILENO, O_WRONLY);
}

}  // namespace kovra::platform

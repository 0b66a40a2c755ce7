/*
 * Runs a child process with its standard streams on pipes, and manages temporary directories that
 * are deleted with their owner. RunCommand prepares arguments, environment and program paths,
 * forks, then feeds input and collects both outputs in a single poll loop until the outputs close,
 * poll fails or the deadline passes; after that it reaps the child. A ScopedTempDir with an empty
 * path owns nothing, which is how a moved-from object skips the deletion.
 */
#include "tests/support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace kovra::testing {
namespace {

// Resetting to -1 makes a second call harmless, so RunCommand can close an end early and ~Pipe can
// still run over it.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
  // With O_CLOEXEC the child's spare pipe ends vanish at execve; the dup2 copies on 0, 1 and 2 do
  // not inherit the flag.
  bool Open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
};

// Death by a signal is reported the way shells do it: SIGKILL (9) gives 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options) {
  if (argv.empty()) return Fail("empty command");

  // Everything the child needs is built before fork.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Removals come first, so a name in both unset_env and env ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& kv : options.env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) return Fail("environment entry without '='");
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers lead into env_strings, which must not grow or change from here on.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);
  // Where to look for the program: as given when it holds a "/", else each
  // PATH entry of the child's environment.
  std::vector<std::string> candidates;
  if (args[0].find('/') != std::string::npos) {
    candidates.push_back(args[0]);
  } else {
    // An empty entry means the current directory: "/a::/b" and "prog" give "/a/prog", "./prog" and
    // "/b/prog". The child tries them after its chdir, so "." is then options.cwd.
    std::string_view rest = env.count("PATH") ? std::string_view(env["PATH"])
                                              : std::string_view("/usr/local/bin:/usr/bin:/bin");
    while (true) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      candidates.push_back((dir.empty() ? "." : dir) + "/" + args[0]);
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }

  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return Fail("pipe failed");

  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    ::dup2(in.fds[0], 0);
    ::dup2(out.fds[1], 1);
    ::dup2(err.fds[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    // execve returns only when it fails, so the loop moves on to the next candidate.
    for (const auto& candidate : candidates) {
      ::execve(candidate.c_str(), argvp.data(), envp.data());
    }
    // _exit leaves the stdio buffers copied from the parent unflushed, so their text is not
    // written twice.
    _exit(127);
  }

  // If the parent kept its copies of the write ends, the outputs would never reach end of file and
  // the loop would run until the deadline.
  closeFd(in.fds[0]);
  closeFd(out.fds[1]);
  closeFd(err.fds[1]);
  ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);

  CommandResult result;
  std::string_view pending(options.stdin_data);
  int held_stdin = -1;  // the open end of a kept standard input
  // Moving the descriptor to held_stdin takes it out of the poll set without the child seeing end
  // of input.
  const auto end_input = [&] {
    if (options.keep_stdin_open) {
      held_stdin = in.fds[1];
      in.fds[1] = -1;
    } else {
      closeFd(in.fds[1]);
    }
  };
  if (pending.empty()) end_input();
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[16384];
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    pollfd pfds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fds[0] >= 0) { idx_out = n; pfds[n++] = {out.fds[0], POLLIN, 0}; }
    if (err.fds[0] >= 0) { idx_err = n; pfds[n++] = {err.fds[0], POLLIN, 0}; }
    if (in.fds[1] >= 0) { idx_in = n; pfds[n++] = {in.fds[1], POLLOUT, 0}; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Output collected before the timeout stays in the result.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int r = ::poll(pfds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // POLLHUP can arrive while data is still unread, so the descriptor is closed only when read
      // returns 0 or a real error.
      if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    };
    drain(idx_out, out.fds[0], result.out);
    drain(idx_err, err.fds[0], result.err);
    if (idx_in >= 0 && (pfds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(in.fds[1], pending.data(), pending.size());
      if (put > 0) pending.remove_prefix(static_cast<size_t>(put));
      // Other write errors drop the remaining input, so the end is dealt with below and output is
      // still collected.
      if (put < 0 && errno != EAGAIN && errno != EINTR) pending = {};
      if (pending.empty()) end_input();
    }
  }
  closeFd(in.fds[1]);
  // Closed before waitpid, so that a child waiting for end of input can finish.
  closeFd(held_stdin);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = exitCode(status);
  return result;
}

Result<ScopedTempDir> ScopedTempDir::Create(std::string_view prefix) {
  const char* tmp = ::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return Fail("mkdtemp failed");
  return ScopedTempDir(std::move(templ));
}

ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept : path_(other.Release()) {}

ScopedTempDir& ScopedTempDir::operator=(ScopedTempDir&& other) noexcept {
  // Without this check a self-move would delete the object's own directory.
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = other.Release();
  }
  return *this;
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string ScopedTempDir::Release() {
  std::string p = std::move(path_);
  // A moved-from string has unspecified contents, and the destructor relies on it being empty.
  path_.clear();
  return p;
}

}  // namespace kovra::testing

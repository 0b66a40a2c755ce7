#include "kovra-agent-ctl/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovra::ctl {
namespace {

// The terminal state to put back when a signal ends the tool while echo is
// off. Only async-signal-safe calls touch it from the handler.
int g_echo_fd = -1;
termios g_echo_saved{};

// Signals that end the tool while it waits for the password: the terminal's
// echo comes back first, then the signal takes its usual course.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct sigaction g_previous[NSIG];

void restoreEchoAndResend(int sig) {
  const int saved_errno = errno;
  if (g_echo_fd >= 0) tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
  // The user's line ends where the prompt stood.
  const char nl = '\n';
  (void)!write(STDOUT_FILENO, &nl, 1);
  sigaction(sig, &g_previous[sig], nullptr);
  raise(sig);  // delivered once this handler returns
  errno = saved_errno;
}

// Echo off for its lifetime: the settings it saved come back when it goes out
// of scope, and also when one of kPromptSignals arrives meanwhile.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) {
    g_echo_fd = fd;
    g_echo_saved = saved;
    struct sigaction action {};
    action.sa_handler = restoreEchoAndResend;
    sigemptyset(&action.sa_mask);
    for (int sig : kPromptSignals) {
      sigaction(sig, nullptr, &g_previous[sig]);
      // A signal the user ignores stays ignored.
      if (g_previous[sig].sa_handler == SIG_IGN) continue;
      sigaction(sig, &action, nullptr);
      installed_[sig] = true;
    }
  }
  ~EchoOff() {
    tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
    for (int sig : kPromptSignals) {
      if (installed_[sig]) sigaction(sig, &g_previous[sig], nullptr);
    }
    g_echo_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool installed_[NSIG] = {};
};

// One byte, EINTR retried: 1, 0 at the end of input, or -1 with errno.
ssize_t readByte(int fd, char& c) {
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    if (n >= 0 || errno != EINTR) return n;
  }
}

const Error& errEof() {
  static const Error err = Error::New("EOF");
  return err;
}

}  // namespace

Result<std::string> ReadPassword(int fd, std::string_view prompt) {
  const auto show_prompt = [&] {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
  };
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    const int err = errno;
    show_prompt();
    return std::unexpected(ErrnoError(err));
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  // The handlers are in place before echo goes off, so no signal can find
  // the terminal silent with nobody to restore it.
  EchoOff restore(fd, saved);
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    const int err = errno;
    show_prompt();
    return std::unexpected(ErrnoError(err));
  }
  show_prompt();

  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = readByte(fd, c);
    if (n < 0) return std::unexpected(ErrnoError(errno));
    if (n == 0) {
      if (line.empty()) return std::unexpected(errEof());
      return line;
    }
    if (c == '\n') return line;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
    } else if (c != '\r') {
      line += c;
    }
  }
}

Result<std::string> ReadLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = readByte(fd, c);
    if (n < 0) return std::unexpected(ErrnoError(errno));
    if (n == 0) return std::unexpected(errEof());
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace kovra::ctl

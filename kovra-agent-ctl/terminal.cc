#include "kovra-agent-ctl/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovra::ctl {
namespace {

// Restores the terminal settings it saved when it goes out of scope.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~EchoOff() { tcsetattr(fd_, TCSANOW, &saved_); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_;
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
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    const int err = errno;
    show_prompt();
    return std::unexpected(ErrnoError(err));
  }
  EchoOff restore(fd, saved);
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

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace kovra::ctl

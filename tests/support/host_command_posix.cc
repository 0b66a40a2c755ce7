/*
 * Implements the host helpers with POSIX calls, running commands through popen. StderrCapture
 * builds on MakeTempDir: its constructor points descriptor 2 at a file in a fresh directory, and
 * Finish puts the saved descriptor back and reads that file. The destructor calls Finish before it
 * deletes the directory, so standard error is restored even when the test never asked for the
 * text.
 */
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/host_command.h"

namespace kovra::testing {

std::string MakeTempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

int RunHostCommand(const std::string& command, std::string* output) {
  // The parentheses make the redirection cover the whole command: with "a; b" the errors of both
  // are dropped.
  FILE* pipe = popen(("( " + command + " ) 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UnderWine() { return false; }

const SystemErrorTexts& SystemTexts() {
  static const SystemErrorTexts texts{"not a directory", "is a directory"};
  return texts;
}

std::string UserId() { return std::to_string(::getuid()); }

void SetEnv(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
  ::tzset();
}

StderrCapture::StderrCapture() : dir_(MakeTempDir("kovra-stderr")) {
  // Text buffered before the capture must go to the old target, not into the file.
  std::fflush(stderr);
  const int file = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = ::dup(STDERR_FILENO);
  if (file < 0 || saved_ < 0 || ::dup2(file, STDERR_FILENO) < 0) std::abort();
  ::close(file);
  active_ = true;
}

StderrCapture::~StderrCapture() {
  (void)Finish();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string StderrCapture::Finish() {
  // A second call skips the restoring, since saved_ is closed by then, and only reads the file
  // again.
  if (active_) {
    std::fflush(stderr);
    ::dup2(static_cast<int>(saved_), STDERR_FILENO);
    ::close(static_cast<int>(saved_));
    active_ = false;
  }
  std::ifstream in(dir_ + "/err", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kovra::testing

// What tests need from the machine that runs them: a private temporary
// directory and shell commands (openssl, ssh-keygen) run on that machine.
// A Windows test program under wine runs its commands on the Linux host
// through /bin/sh, and its temporary directories are Linux paths ("/tmp/...")
// that both sides open (wine resolves them on the drive of the working
// directory, which is the build folder's Z: under CTest).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::testing {

// Creates a new directory "<tmp>/<prefix>-XXXXXX" readable only by its
// owner and returns its path; aborts when that fails.
std::string MakeTempDir(std::string_view prefix);

// Runs `command` with /bin/sh on the host; its standard error is dropped.
// Returns the exit status (-1 when it could not run) and, when `output` is
// given, its standard output.
int RunHostCommand(const std::string& command, std::string* output = nullptr);

// The system's texts for errors that tests provoke on purpose, as the
// platform layer words them.
struct SystemErrorTexts {
  const char* not_a_directory;   // a path goes on through a plain file
  const char* read_a_directory;  // a folder opened or read as a file
};
const SystemErrorTexts& SystemTexts();

// The running user's id as text (the uid on POSIX, the user name on
// Windows), for per-user folders that tests share.
std::string UserId();

// Sets an environment variable of this process (`value` nullptr: removes
// it), where std::getenv sees it. A new TZ takes effect at once.
void SetEnv(const char* name, const char* value);

// Sends this process's standard error (the system's handle or descriptor,
// which platform::WriteStandardError writes to) into a file for the
// object's life; Finish ends that and returns what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string Finish();

 private:
  std::string dir_;
  intptr_t saved_ = -1;
  bool active_ = false;
};

// True when the program runs under wine (ntdll exports wine_get_version).
// Tests use it only to skip a known gap of wine, saying so.
bool UnderWine();

}  // namespace kovra::testing

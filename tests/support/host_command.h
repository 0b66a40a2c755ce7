// What tests need from the machine that runs them: a private temporary
// directory and shell commands (openssl, ssh-keygen) run on that machine.
// A Windows test program under wine runs its commands on the Linux host
// through /bin/sh, and its temporary directories are Linux paths ("/tmp/...")
// that both sides open (wine resolves them on the drive of the working
// directory, which is the build folder's Z: under CTest).
#pragma once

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

// True when the program runs under wine (ntdll exports wine_get_version).
// Tests use it only to skip a known gap of wine, saying so.
bool UnderWine();

}  // namespace kovra::testing

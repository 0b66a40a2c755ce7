// Runs a program to its end and captures what it printed; and a temporary
// directory that removes itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::testing {

struct CommandResult {
  // The exit status, or 128 + signal number when a signal ended the program.
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct CommandOptions {
  std::string stdin_data = {};
  // Standard input stays open after stdin_data until the program's output
  // ends, instead of ending with the data.
  bool keep_stdin_open = false;
  // "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> env = {};
  // Names removed from the inherited environment.
  std::vector<std::string> unset_env = {};
  std::string cwd = {};
  // The program is killed (SIGKILL) when it runs longer.
  std::chrono::milliseconds timeout{60000};
};

// Runs argv[0] (looked up in PATH when it holds no "/") without a shell.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options = {});

// A fresh directory under TMPDIR (or /tmp), removed with everything in it when
// the object goes away.
class ScopedTempDir {
 public:
  static Result<ScopedTempDir> Create(std::string_view prefix = "kovra-test-");
  ScopedTempDir(ScopedTempDir&& other) noexcept;
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  const std::string& path() const { return path_; }
  // Releases ownership: the directory stays.
  std::string Release();

 private:
  explicit ScopedTempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace kovra::testing

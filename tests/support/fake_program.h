// The fake helper program of tests/support/fake_program.cc, copied into a
// test's folder under the name of a behaviour. A test program that uses it
// is declared with kovra_test_uses_fake_program (cmake/kovra.cmake), which
// passes the built program's path as KOVRA_FAKE_PROGRAM.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kovra::testing {

// Copies the fake program into `dir` as "<behaviour>" (plus ".exe" on
// Windows) and returns the copy's path; aborts when that fails.
inline std::string FakeProgram(const std::string& dir, std::string_view behaviour) {
  const std::filesystem::path built(KOVRA_FAKE_PROGRAM);
  std::filesystem::path copy = std::filesystem::path(dir) / behaviour;
  copy += built.extension();
  std::error_code ec;
  std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) std::abort();
  return copy.string();
}

}  // namespace kovra::testing

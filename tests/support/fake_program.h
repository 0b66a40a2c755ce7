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
// Windows), unless an earlier call did, and returns the copy's path; aborts
// when that fails. (A copy is never replaced: Windows keeps the file of a
// program that just ran locked for a while.)
inline std::string FakeProgram(const std::string& dir, std::string_view behaviour) {
  const std::filesystem::path built(KOVRA_FAKE_PROGRAM);
  std::filesystem::path copy = std::filesystem::path(dir) / behaviour;
  copy += built.extension();
  std::error_code ec;
  if (std::filesystem::exists(copy, ec)) return copy.string();
  std::filesystem::copy_file(built, copy, ec);
  if (ec) std::abort();
  return copy.string();
}

}  // namespace kovra::testing

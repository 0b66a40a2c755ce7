/*
 * Runs small fake programs through the real backend and checks argument passing, exit status, a
 * failed start, the read time limit and the kill. Each test has its own temporary directory, which
 * FakeProgram is given and which is removed afterwards.
 */
#include "platform/captured_program.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include "tests/support/fake_program.h"
#include "tests/support/host_command.h"

namespace kovra::platform {
namespace {

using namespace std::chrono_literals;

class CapturedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir("kovra-program"); }
  void TearDown() override {
    // With an error_code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Everything the program prints, then its end.
  static std::string readAll(CapturedProgram& program) {
    std::string out;
    std::array<uint8_t, 256> buf;
    for (;;) {
      auto n = program.ReadOutput(buf, 30s);
      // An error, 30 seconds of silence and the end of the output all stop the loop, so the caller
      // gets whatever was gathered until then.
      if (!n || !*n || **n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf.data()), **n);
    }
  }

  std::string dir_;
};

// Every argument arrives as it was given, through the platform's own
// command-line rules (Windows) or argv (POSIX).
TEST_F(CapturedProgramTest, ArgumentsArriveUnchanged) {
  // Empty text, blanks, quotes and backslashes before a quote or at the end are the hard cases for
  // Windows quoting; the others would change if a shell saw them.
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "say \"hi\"", "dir\\", "my dir\\", "x\\\"y", "\\\\server\\share\\",
      "$(touch x) && y | z", "%PATH%", "'single'"};
  std::vector<std::string> argv = {testing::FakeProgram(dir_, "echo-args")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto program = CapturedProgram::Start(argv);
  ASSERT_TRUE(program) << program.error().Message();
  const std::string out = readAll(*program);
  EXPECT_TRUE(program->Wait());
  std::vector<std::string> got;
  // Splits at the NUL that ends each argument: "a\0\0b\0" gives "a", "" and "b". Text after the
  // last NUL is not counted.
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    got.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(got, args);
}

TEST_F(CapturedProgramTest, EndsAndFailures) {
  auto failing = CapturedProgram::Start({testing::FakeProgram(dir_, "exit3")});
  ASSERT_TRUE(failing);
  EXPECT_EQ(readAll(*failing), "");
  auto end = failing->Wait();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "exit status 3");

  auto missing = CapturedProgram::Start({dir_ + "/no-such-program"});
  ASSERT_FALSE(missing);
  // The wording differs between systems, so the test asks just for some text.
  EXPECT_FALSE(missing.error().Message().empty());
}

// A program that stops talking: the read comes back when the time is up,
// and Kill ends the program for good.
TEST_F(CapturedProgramTest, ReadWaitsAtMostTheTimeAndKillEndsTheProgram) {
  auto program = CapturedProgram::Start({testing::FakeProgram(dir_, "hang")});
  ASSERT_TRUE(program) << program.error().Message();
  std::array<uint8_t, 64> buf;
  auto first = program->ReadOutput(buf, 30s);
  // Reading the first piece proves that the program is up, so the next read times its silence and
  // not its start.
  ASSERT_TRUE(first && *first && **first > 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), **first), "partial");

  const auto started = std::chrono::steady_clock::now();
  auto silent = program->ReadOutput(buf, 200ms);
  ASSERT_TRUE(silent) << silent.error().Message();
  EXPECT_FALSE(*silent);
  // The bound is 150 ms for a 200 ms wait, to allow for coarse timers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  program->Kill();
  // A killed program does not end with status 0, so Wait reports a failure. It has also ended by
  // now, so the size read next should be final.
  EXPECT_FALSE(program->Wait());
  const auto alive = std::filesystem::path(dir_) / "alive";
  const auto size = std::filesystem::file_size(alive);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(std::filesystem::file_size(alive), size) << "the program still runs";
}

}  // namespace
}  // namespace kovra::platform

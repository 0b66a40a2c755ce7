/*
 * Tests the logger through its real outputs: a capture takes over the standard log, and a
 * recording event logger takes the event lines. Levels are driven by environment variables
 * followed by LoadEnvironment, since the variables are otherwise read only once. The settings are
 * process-wide, so the fixture puts them back after each test.
 */
#include "utils/logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "rsyslog/event_log.h"
#include "utils/logging/std_log.h"
#include "tests/support/host_command.h"
#include "tests/support/text_shape.h"

namespace kovra::logging {
namespace {

using kovra::testing::MatchesShape;

// Twenty characters, the length of the date prefix; the offsets in the tests below build on it.
constexpr std::string_view kDateShape = "9999/99/99 99:99:99 ";

class RecordingEventLogger : public rsyslog::EventLogger {
 public:
  void Log(std::string_view text) override {
    std::lock_guard lock(mu);
    // Stores a copy, as the view may not outlive the call.
    events.emplace_back(text);
  }
  std::mutex mu;
  std::vector<std::string> events;
};

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::SetEnv("SSH_LOG_LEVEL", nullptr);
    testing::SetEnv("SSH_TRACE", nullptr);
    // Must follow the clearing of the variables, or it would load the test's values again.
    LoadEnvironment();
    // Resets the trace level, which LoadEnvironment leaves alone when SSH_TRACE is unset.
    SetLoggingLevel(0);
    rsyslog::SetEventLogger(nullptr);
  }
};

TEST_F(LoggerTest, ErrorLineCarriesLocationOnlyAtDebug) {
  struct Case {
    const char* env;  // SSH_LOG_LEVEL, or nullptr
    Level level;
  };
  // "debug" and "TRACE" are not known names, so both fall back to INFO.
  const Case cases[] = {
      {nullptr, Level::kInfo},     {"DEBUG", Level::kDebug},  {"debug", Level::kInfo},
      {"WARNING", Level::kWarning}, {"ERROR", Level::kError}, {"TRACE", Level::kInfo},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.env ? tc.env : "(unset)");
    if (tc.env) {
      testing::SetEnv("SSH_LOG_LEVEL", tc.env);
    } else {
      testing::SetEnv("SSH_LOG_LEVEL", nullptr);
    }
    LoadEnvironment();
    EXPECT_EQ(GetLoggingLevel(), tc.level);
    stdlog::CaptureForTesting capture;
    Errorf("ERROR: Failed to generate UUID!: {}", "random source failure");
    // Must stay directly below the Errorf call, whose line number it computes.
    const int line = __LINE__ - 1;
    std::string expected_body =
        tc.level == Level::kDebug
            ? "[ERROR] logger_test.cc:" + std::to_string(line) +
                  " ERROR: Failed to generate UUID!: random source failure"
            : "[ERROR] ERROR: Failed to generate UUID!: random source failure";
    std::string text = capture.Text();
    // Stops here on a short text, since substr throws when its start lies past the end.
    ASSERT_GT(text.size(), kDateShape.size());
    EXPECT_TRUE(MatchesShape(kDateShape, text.substr(0, kDateShape.size()))) << text;
    EXPECT_EQ(text.substr(kDateShape.size()), expected_body + "\n");
  }
}

TEST_F(LoggerTest, TraceLevelFromEnvironmentAndSetter) {
  testing::SetEnv("SSH_TRACE", "7");
  LoadEnvironment();
  EXPECT_EQ(GetTraceLevel(), 7);
  testing::SetEnv("SSH_TRACE", "7x");
  // Clears the 7 loaded above; a 0 afterwards shows that "7x" was rejected as a whole.
  SetLoggingLevel(0);
  LoadEnvironment();
  EXPECT_EQ(GetTraceLevel(), 0);
  SetLoggingLevel(3);
  EXPECT_EQ(GetTraceLevel(), 3);
  SetLoggingLevel("ERROR");
  EXPECT_EQ(GetLoggingLevel(), Level::kError);
  // An unknown name keeps the current threshold, here ERROR.
  SetLoggingLevel("nonsense");
  EXPECT_EQ(GetLoggingLevel(), Level::kError);
}

TEST_F(LoggerTest, MultilineLogsEachPieceAndFeedsEventLogger) {
  auto events = std::make_shared<RecordingEventLogger>();
  rsyslog::SetEventLogger(events);
  stdlog::CaptureForTesting capture;
  ErrorMultiline("first\nsecond");
  std::string text = capture.Text();
  // 29 is 14 for "[ERROR] first\n" plus 15 for "[ERROR] second\n". With two prefixes of 20, the
  // second prefix starts at 34 and its message at 54.
  ASSERT_EQ(text.size(), 2 * kDateShape.size() + 29) << text;
  EXPECT_TRUE(MatchesShape(kDateShape, text.substr(0, 20))) << text;
  EXPECT_EQ(text.substr(20, 14), "[ERROR] first\n");
  EXPECT_TRUE(MatchesShape(kDateShape, text.substr(34, 20))) << text;
  EXPECT_EQ(text.substr(54), "[ERROR] second\n");
  // The leading space separates the service name, which is empty here, from the line.
  EXPECT_EQ(events->events,
            (std::vector<std::string>{" [ERROR] first\n", " [ERROR] second\n"}));
  EXPECT_EQ(GetServiceName(), "");
  EXPECT_TRUE(GetShouldWeLogToStdout());
}

TEST_F(LoggerTest, DiscardedStandardLogWritesNothing) {
  stdlog::CaptureForTesting capture;
  // Replaces the capture's sink; the capture's destructor later restores the output it saved.
  stdlog::Discard();
  Errorf("{}", "not shown");
  stdlog::SetSink([](std::string_view) {});
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(LoggerTest, FatalfLogsAndExitsWithStatusOne) {
  // Fatalf ends the process, so the statement runs in a child, whose stderr is matched against the
  // pattern.
  EXPECT_EXIT(
      {
        stdlog::SetOutputStderr();
        Fatalf("key blob {} does not decode", 3);
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] key blob 3 does not decode)");
}

}  // namespace
}  // namespace kovra::logging

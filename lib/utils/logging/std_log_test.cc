/*
 * Checks the log's line format, its on/off switch and its behaviour under threads. The first two
 * tests read lines through CaptureForTesting, while the last sends 200 long lines from four
 * threads to real standard error and inspects what StderrCapture collected. The helpers test only
 * the shape of the date prefix, so no result depends on the current time.
 */
#include "utils/logging/std_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string_view>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/host_command.h"

namespace kovra::stdlog {
namespace {

// "YYYY/MM/DD HH:MM:SS " at the start of `line`.
bool hasDatePrefix(std::string_view line) {
  // A 'd' accepts a digit; other characters must match themselves. The form is 20 characters long,
  // the offset used below to cut the prefix off.
  const std::string_view form = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

// The message part of one whole log line, or nullopt when it is not one.
std::optional<std::string> body(const std::string& text) {
  // The prefix check must come first: it rejects texts under 20 characters, so back() is not
  // called on an empty string.
  if (!hasDatePrefix(text) || text.back() != '\n' ||
      text.find('\n') != text.size() - 1) {
    return std::nullopt;
  }
  // Drops the 20 prefix characters and the line feed, 21 in all: a 23-character line leaves 2.
  return text.substr(20, text.size() - 21);
}

TEST(StdLogTest, PrefixesDateAndAddsMissingLineFeed) {
  struct Case {
    std::string message, body;
  };
  const Case cases[] = {
      {"Kovra SSH Agent started\n", "Kovra SSH Agent started"},
      {"no line feed", "no line feed"},
      {"", ""},
  };
  for (const Case& tc : cases) {
    CaptureForTesting capture;
    Print(tc.message);
    std::string text = capture.Text();
    EXPECT_EQ(body(text), tc.body) << text;
  }
}

TEST(StdLogTest, PrintfFormatsAndDiscardDropsEverything) {
  {
    CaptureForTesting capture;
    Printf("<{}: {}\n", "SSH2_AGENTC_LOGIN", 42);
    EXPECT_THAT(capture.Text(), ::testing::EndsWith(" <SSH2_AGENTC_LOGIN: 42\n"));
  }
  CaptureForTesting outer;
  Discard();
  EXPECT_FALSE(Enabled());
  Printf("{}", "hidden");
  SetOutputStderr();  // back to stderr; restored by the capture's destructor
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(outer.Text(), "");
}

// The real standard-error path, shared by threads: every line arrives whole.
TEST(StdLogTest, StandardErrorLinesStayWhole) {
  kovra::testing::StderrCapture capture;
  SetOutputStderr();
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Printf("t{} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  const std::string all = capture.Finish();
  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(hasDatePrefix(line)) << line.substr(0, 80);
    std::string body = line.substr(20);
    // "t0 " takes 3 characters and the payload 3000, so a cut or merged line shows up here.
    ASSERT_EQ(body.size(), 3003u);
    ASSERT_TRUE(body[0] == 't' && body[1] >= '0' && body[1] <= '3' && body[2] == ' ');
    ASSERT_EQ(body.substr(3), payload);
    ++count;
  }
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace kovra::stdlog

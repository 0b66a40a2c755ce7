#include "utils/logging/std_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace kovra::stdlog {
namespace {

const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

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
    std::smatch m;
    std::string text = capture.Text();
    ASSERT_TRUE(std::regex_match(text, m, kLine)) << text;
    EXPECT_EQ(m[1], tc.body);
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
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(tmp), STDERR_FILENO), 0);
  SetOutputStderr();
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Printf("t{} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(tmp);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), tmp)) > 0) all.append(buf, n);
  std::fclose(tmp);
  std::istringstream in(all);
  std::string line;
  int count = 0;
  const std::regex body(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t[0-3] x{3000})");
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, body)) << line.substr(0, 80);
    ++count;
  }
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace kovra::stdlog

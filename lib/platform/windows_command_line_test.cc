#include "platform/windows_command_line.h"

#include <gtest/gtest.h>

namespace kovra::platform {
namespace {

TEST(WindowsCommandLine, QuotesWhatTheParserWouldSplitOrEscape) {
  struct Case {
    const char* arg;
    const char* written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"C:\\dir\\file", "C:\\dir\\file"},         // backslashes not before a quote stay single
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"dir\\", "dir\\"},                          // bare: the trailing backslash is literal
      {"my dir\\", "\"my dir\\\\\""},              // quoted: doubled before the closing quote
      {"x\\\"y", "\"x\\\\\\\"y\""},                // backslash then quote: 2n+1 backslashes
      {"$(touch x) && y", "\"$(touch x) && y\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.written) << c.arg;
}

TEST(WindowsCommandLine, ProgramNameIsAlwaysQuotedAndCannotHoldAQuote) {
  EXPECT_EQ(WindowsCommandLine({"C:\\Program Files\\sso.exe", "-config", "a b"}).value_or("error"),
            "\"C:\\Program Files\\sso.exe\" -config \"a b\"");
  // The name ends at the next quote, with no escapes: a trailing backslash is literal.
  EXPECT_EQ(WindowsCommandLine({"C:\\tools\\"}).value_or("error"), "\"C:\\tools\\\"");

  struct Case {
    std::vector<std::string> argv;
    const char* error;
  };
  const Case refused[] = {
      {{}, "empty command"},
      {{"a\"b.exe"}, "program name holds a quote"},
      {{"p.exe", std::string("a\0b", 3)}, "argument holds a NUL character"},
  };
  for (const Case& c : refused) {
    auto line = WindowsCommandLine(c.argv);
    ASSERT_FALSE(line) << c.error;
    EXPECT_EQ(line.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace kovra::platform

/*
 * Checks the option parser from the caller's side: what ends up in the bound variables, which
 * arguments are left over, and the exact wording of errors and usage. Most tests share one option
 * set through Options and declare. The two table tests build a fresh FlagSet and fresh targets for
 * each row, so no value or set mark carries over from one row to the next.
 */
#include "utils/cmdline/flag_set.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kovra::cmdline {
namespace {

// The daemon's option set, which exercises every kind of option.
struct Options {
  std::string a, kovra, config;
  bool c = false, d = false;
  int64_t port = 0;
};

// The usage test pins these texts byte for byte, including the two blanks that end the help of
// "a". The non-zero defaults of config and proxy-port also let the tests see that an option not
// given keeps its default.
void declare(FlagSet& fs, Options& o) {
  fs.String(&o.a, "a", "", "Bind address for the agent UNIX-domain socket.  ");
  fs.Bool(&o.c, "c", false, "Generate C-shell commands to stdout.");
  fs.Bool(&o.d, "d", false, "Debug mode.");
  fs.String(&o.kovra, "kovra", "", "Kovra CA base URL");
  fs.String(&o.config, "config", "/home/u/.kovra/agent.json", "Kovra agent configuration file");
  fs.Int(&o.port, "proxy-port", 1080, "Kovra proxy port");
}

TEST(FlagSetTest, ParsesValuesAndStopsAtFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string a, kovra;
    bool c, d;
    int64_t port;
    std::vector<std::string> rest;
  };
  // Columns are the arguments, then the expected a, kovra, c, d, port and leftover arguments. A
  // port of 1080 means the option was not given. In the number rows, 0x1F is 31, -010 is octal and
  // so -8, and 0b11 is 3.
  const Case cases[] = {
      {{}, "", "", false, false, 1080, {}},
      {{"-a", "/tmp/s", "-c"}, "/tmp/s", "", true, false, 1080, {}},
      {{"-a=/tmp/s", "-kovra=https://x=y"}, "/tmp/s", "https://x=y", false, false, 1080, {}},
      // A text option takes the next argument even when it looks like an option.
      {{"-a", "-d", "x"}, "-d", "", false, false, 1080, {"x"}},
      {{"-c=false", "-d=true"}, "", "", false, true, 1080, {}},
      {{"-c=0", "-d=T"}, "", "", false, true, 1080, {}},
      // A flag never takes the next argument: "false" is the first argument.
      {{"-c", "false", "-d"}, "", "", true, false, 1080, {"false", "-d"}},
      {{"-d", "--", "-c", "bash"}, "", "", false, true, 1080, {"-c", "bash"}},
      {{"--", "--"}, "", "", false, false, 1080, {"--"}},
      {{"-", "-c"}, "", "", false, false, 1080, {"-", "-c"}},
      {{"bash", "-l"}, "", "", false, false, 1080, {"bash", "-l"}},
      {{"-proxy-port", "0x1F", "x"}, "", "", false, false, 31, {"x"}},
      {{"-proxy-port=-010"}, "", "", false, false, -8, {}},
      {{"-proxy-port=1_000"}, "", "", false, false, 1000, {}},
      {{"-proxy-port=0b11"}, "", "", false, false, 3, {}},
  };
  for (const Case& tc : cases) {
    // Names the row's arguments in any failure below, since the checks themselves do not say which
    // row they belong to.
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    FlagSet fs("prog");
    Options o;
    declare(fs, o);
    ParseOutcome out = fs.Parse(tc.args);
    // A fatal check: after a failed parse the remaining comparisons would mean little, so the test
    // ends here.
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(o.a, tc.a);
    EXPECT_EQ(o.kovra, tc.kovra);
    EXPECT_EQ(o.c, tc.c);
    EXPECT_EQ(o.d, tc.d);
    EXPECT_EQ(o.port, tc.port);
    // No row sets this option, so its default must survive all of them.
    EXPECT_EQ(o.config, "/home/u/.kovra/agent.json");
    EXPECT_EQ(fs.Args(), tc.rest);
  }
}

TEST(FlagSetTest, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string error;
  };
  // Covers the separate ways parseOne can fail. "-q=1" must give the same text as "-q", so the
  // value stays out of the message, and "08" is refused because the leading 0 makes it octal. The
  // number 9223372036854775808 is 2^63, one past the largest int64_t. In the last row help ends
  // parsing before the undefined "-q" is reached.
  const Case cases[] = {
      {{"-q"}, ParseStatus::kError, "flag provided but not defined: -q"},
      {{"-q=1"}, ParseStatus::kError, "flag provided but not defined: -q"},
      {{"-c", "-a"}, ParseStatus::kError, "flag needs an argument: -a"},
      {{"-c=yes"}, ParseStatus::kError, "invalid boolean value \"yes\" for -c: parse error"},
      {{"-proxy-port=x"}, ParseStatus::kError, "invalid value \"x\" for flag -proxy-port: parse error"},
      {{"-proxy-port=9223372036854775808"}, ParseStatus::kError,
       "invalid value \"9223372036854775808\" for flag -proxy-port: value out of range"},
      {{"-proxy-port=1__0"}, ParseStatus::kError,
       "invalid value \"1__0\" for flag -proxy-port: parse error"},
      {{"-proxy-port=08"}, ParseStatus::kError, "invalid value \"08\" for flag -proxy-port: parse error"},
      {{"-=x"}, ParseStatus::kError, "bad flag syntax: -=x"},
      {{"--kovra", "u"}, ParseStatus::kError, "bad flag syntax: --kovra"},
      {{"-h"}, ParseStatus::kHelp, ""},
      {{"-d", "-help", "-q"}, ParseStatus::kHelp, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    FlagSet fs("prog");
    Options o;
    declare(fs, o);
    ParseOutcome out = fs.Parse(tc.args);
    EXPECT_EQ(out.status, tc.status);
    // Compared for help rows too, where the text must be empty.
    EXPECT_EQ(out.error, tc.error);
  }
}

TEST(FlagSetTest, DeclaredHelpOptionIsAnOrdinaryFlag) {
  FlagSet fs("kovra-nc");
  bool help = false;
  fs.Bool(&help, "h", false, "Output help and exit");
  // The outcome must be ok, not kHelp: the declared "h" is found before the built-in request is
  // considered.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h"}).ok());
  EXPECT_TRUE(help);
  EXPECT_TRUE(fs.IsSet("h"));
  // -help is still the built-in help request.
  FlagSet fs2("kovra-nc");
  // A second FlagSet is needed because Parse may be called once per object.
  fs2.Bool(&help, "h", false, "Output help and exit");
  EXPECT_EQ(fs2.Parse(std::vector<std::string>{"-help"}).status, ParseStatus::kHelp);
}

TEST(FlagSetTest, DoubleDashWhenAllowed) {
  FlagSet fs("prog");
  Options o;
  declare(fs, o);
  fs.AllowDoubleDash(true);
  // Covers both forms, with "=" and without. "--c" is a flag, so "x" is not taken as its value and
  // stays in Args.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--kovra=u", "--c", "x"}).ok());
  EXPECT_EQ(o.kovra, "u");
  EXPECT_TRUE(o.c);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"x"});
}

TEST(FlagSetTest, UsageListsOptionsSortedWithNonZeroDefaults) {
  FlagSet fs("kovra-agent-unix");
  Options o;
  declare(fs, o);
  std::string path;
  // Declared last but listed second, which shows the sorting. The back-quoted word becomes the
  // value name in place of "string", and the help keeps the word without its quotes.
  fs.String(&path, "aws-credentials-file", "~/.aws/credentials", "Path to AWS API `file`");
  EXPECT_EQ(fs.Usage(),
            "Usage of kovra-agent-unix:\n"
            "  -a string\n    \tBind address for the agent UNIX-domain socket.  \n"
            "  -aws-credentials-file file\n    \tPath to AWS API file (default \"~/.aws/credentials\")\n"
            "  -c\tGenerate C-shell commands to stdout.\n"
            "  -config string\n    \tKovra agent configuration file (default \"/home/u/.kovra/agent.json\")\n"
            "  -d\tDebug mode.\n"
            "  -kovra string\n    \tKovra CA base URL\n"
            "  -proxy-port int\n    \tKovra proxy port (default 1080)\n");
}

TEST(FlagSetTest, ReportParseOutcomeWritesComplaintThenUsage) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // An ok outcome must write nothing. All three calls share the one file, so any output from this
  // one would show up in the final comparison.
  EXPECT_EQ(ReportParseOutcome(ParseOutcome{}, "U\n", f), std::nullopt);
  EXPECT_EQ(ReportParseOutcome({ParseStatus::kError, "flag provided but not defined: -q"}, "U\n", f),
            2);
  EXPECT_EQ(ReportParseOutcome({ParseStatus::kHelp, ""}, "U\n", f), 0);
  // Back to the start before reading, since the writes left the position at the end.
  std::rewind(f);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  // The complaint and its line feed, the usage for the error, then the usage alone for help.
  EXPECT_EQ(std::string(buf, n), "flag provided but not defined: -q\nU\nU\n");
}

TEST(FlagSetTest, ProgramNameAndQuoting) {
  EXPECT_EQ(ProgramName("/usr/bin/kovra-nc"), "kovra-nc");
  EXPECT_EQ(ProgramName("kovra-nc"), "kovra-nc");
  // Covers each style of escape: quote and backslash, the named line feed, and the two-digit hex
  // form for a control byte without a name.
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace kovra::cmdline

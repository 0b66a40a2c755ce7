/*
 * Pins down the exact output of the render functions with literal strings: when names are quoted,
 * how controls and invalid bytes are escaped, and how padding counts. The round-trip test feeds
 * RenderRole's output into ParseRoleArgument, tying the quoting and unquoting halves together.
 */
#include "kovra-agent-ctl/render.h"

#include <gtest/gtest.h>

namespace kovra::ctl {
namespace {

TEST(RenderRoleTest, QuotesExactlyWhenTheNameHoldsABlank) {
  EXPECT_EQ(RenderRole("admin"), "admin");
  // Quote characters alone do not trigger quoting; a blank or a control character does.
  EXPECT_EQ(RenderRole("it's\"odd\""), "it's\"odd\"");
  EXPECT_EQ(RenderRole("Power Users"), "\"Power Users\"");
  EXPECT_EQ(RenderRole("a \"b\" \\c\td\x01"), R"("a \"b\" \\c\td\x01")");
  EXPECT_EQ(RenderRole("caf\xc3\xa9 au lait"), "\"caf\xc3\xa9 au lait\"");
  EXPECT_EQ(RenderRole("bad \xff byte"), R"("bad \xff byte")");
}

TEST(RenderRoleTest, AWSRoleDescriptionQuotedOnlyWithABlankInTheName) {
  EXPECT_EQ(RenderAWSRole("ReadOnly|Read only access"), "ReadOnly  Read only access");
  EXPECT_EQ(RenderAWSRole("Read Only|Read access"), "\"Read Only\"  \"Read access\"");
  // Only the first bar separates, so the description here is "x|y".
  EXPECT_EQ(RenderAWSRole("Dev Ops|x|y"), "\"Dev Ops\"  \"x|y\"");
  EXPECT_EQ(RenderAWSRole("NoBar"), "NoBar");
  EXPECT_EQ(RenderAWSRole("No Bar"), "\"No Bar\"");
}

TEST(RenderRoleTest, ArgumentsRoundTripThroughTheListedForm) {
  // The bytes FE FF are not UTF-8 and must come back unchanged through their \x escapes.
  for (const char* name : {"Power Users", "a \"b\" \\c", "tab\there", "caf\xc3\xa9 x", "\xfe\xff z"}) {
    EXPECT_EQ(ParseRoleArgument(RenderRole(name)), name) << name;
  }
  EXPECT_EQ(ParseRoleArgument("`raw \\n text`"), "raw \\n text");
  // Octal 101 and hex 41 are both 65, the letter A. The expected literal is split because a C++
  // hex escape would swallow the A's that follow.
  EXPECT_EQ(ParseRoleArgument(R"("\u00e9\101\x41")"), "\xc3\xa9" "AA");
  // Not a quoted text: used as it is.
  for (const char* arg : {"admin", "Power Users", "\"open", "\"a\"b\"", R"("bad \q")", "\"", "'x'"}) {
    EXPECT_EQ(ParseRoleArgument(arg), arg) << arg;
  }
}

TEST(RenderRoleTest, ServerTextsNeverReachTheTerminalWithControls) {
  struct Case {
    const char* in;
    const char* shown;
  };
  const Case cases[] = {
      {"web01", "web01"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 letters stay
      {"evil\x1b[2J", "\"evil\\x1b[2J\""},
      {"two\nlines", "\"two\\nlines\""},
      {"c1\xc2\x9b", "\"c1\\u009b\""},
      {"del\x7f", "\"del\\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeText(c.in), c.shown) << c.in;
  EXPECT_EQ(RenderRole("ops\x1b[0m"), "\"ops\\x1b[0m\"");
  // The name is plain, so the description is quoted for its own carriage return.
  EXPECT_EQ(RenderAWSRole("dev|see\rthis"), "dev  \"see\\rthis\"");
}

TEST(RenderRoleTest, PadRightCountsCharactersNotBytes) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  // Two bytes but one character, hence two blanks to reach width 3.
  EXPECT_EQ(PadRight("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

}  // namespace
}  // namespace kovra::ctl

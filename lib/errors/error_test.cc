/*
 * Checks message building, identity comparison and the Result type, using one function-local
 * static as the sentinel.
 */
#include "errors/error.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Returns the same object on every call; a new Error per call would never match an earlier one.
const Error& errSentinel() {
  static const Error e = Error::New("sentinel");
  return e;
}

TEST(ErrorTest, WrapsAsTextColonInner) {
  Error inner = Error::New("inner");
  Error outer = Error::Wrap("outer", Error::Wrap("middle", inner));
  EXPECT_EQ(outer.Message(), "outer: middle: inner");
  EXPECT_EQ(outer.Text(), "outer");
  ASSERT_NE(outer.Inner(), nullptr);
  EXPECT_EQ(outer.Inner()->Message(), "middle: inner");
}

// Equal text is not enough for a match, but a copy is, even when wrapped. The last check shows the
// direction: the search unwraps the left side only.
TEST(ErrorTest, SentinelsCompareByIdentityThroughWrapping) {
  Error same_text = Error::New("sentinel");
  EXPECT_FALSE(same_text.Is(errSentinel()));
  Error copy = errSentinel();
  EXPECT_TRUE(copy.Is(errSentinel()));
  EXPECT_TRUE(Error::Wrap("context", copy).Is(errSentinel()));
  EXPECT_FALSE(errSentinel().Is(Error::Wrap("context", copy)));
}

TEST(ErrorTest, ResultCarriesErrorOrValue) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("bad", errSentinel());
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "bad: sentinel");
  EXPECT_TRUE(r.error().Is(errSentinel()));
}

}  // namespace
}  // namespace kovra

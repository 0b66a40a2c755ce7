/*
 * Checks time parsing, both text forms and the clock conversion against fixed values. Accepted
 * texts are parsed and written again, malformed ones must fail, and times outside the clock's
 * range must land on its ends.
 */
#include "utils/model/time.h"

#include <gtest/gtest.h>

namespace kovra::model {
namespace {

TEST(TimeTest, ParseAndFormat) {
  struct Case {
    std::string in;
    int64_t unix_seconds;
    int32_t nanos;
    std::string rfc3339, text;
  };
  // The first four rows share one Unix second, written in different zones and with different
  // fractions: 17:53:04 at -04:30 and 00:23:04 the next day at +02:00 are both 22:23:04 UTC. The
  // last row covers a leap day.
  const Case cases[] = {
      {"2023-09-03T22:23:04Z", 1693779784, 0, "2023-09-03T22:23:04Z",
       "2023-09-03 22:23:04 +0000 UTC"},
      {"2023-09-03T22:23:04.500Z", 1693779784, 500000000, "2023-09-03T22:23:04.5Z",
       "2023-09-03 22:23:04.5 +0000 UTC"},
      {"2023-09-04T00:23:04.123456789+02:00", 1693779784, 123456789,
       "2023-09-04T00:23:04.123456789+02:00", "2023-09-04 00:23:04.123456789 +0200 +0200"},
      {"2023-09-03T17:53:04-04:30", 1693779784, 0, "2023-09-03T17:53:04-04:30",
       "2023-09-03 17:53:04 -0430 -0430"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, "0001-01-01T00:00:00Z",
       "0001-01-01 00:00:00 +0000 UTC"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, "2024-02-29T23:59:59Z",
       "2024-02-29 23:59:59 +0000 UTC"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    Result<Time> t = Time::Parse(tc.in);
    // Stops the test before the lines below dereference a failed result.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), tc.unix_seconds);
    EXPECT_EQ(t->Nanos(), tc.nanos);
    EXPECT_EQ(t->ToRfc3339(), tc.rfc3339);
    EXPECT_EQ(t->String(), tc.text);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().ToRfc3339(), "0001-01-01T00:00:00Z");
  // One second before the epoch must fall on the previous day, which truncating division would get
  // wrong.
  EXPECT_EQ(Time::FromUnix(-1).ToRfc3339(), "1969-12-31T23:59:59Z");
  // Equal compares the instant alone; operator== would tell these two apart by their offsets.
  EXPECT_TRUE(Time::Parse("2023-09-03T22:23:04Z")->Equal(*Time::Parse("2023-09-04T00:23:04+02:00")));
}

TEST(TimeTest, RejectsWhatIsNotRfc3339) {
  // Near misses of the accepted form, such as no zone, a space for the "T", a dot without digits,
  // ten fraction digits, a lower-case "z" and an offset hour of 24.
  for (const char* bad : {"", "2023-09-03", "2023-09-03 22:23:04Z", "2023-09-03T22:23:04",
                          "2023-13-03T22:23:04Z", "2023-02-30T22:23:04Z", "2023-09-03T24:00:00Z",
                          "2023-09-03T22:60:04Z", "2023-09-03T22:23:60Z", "2023-09-03T22:23:04.Z",
                          "2023-09-03T22:23:04.1234567890Z", "2023-09-03T22:23:04+0200",
                          "2023-09-03T22:23:04z", "2023-09-03T22:23:04+24:00", "x023-09-03T22:23:04Z",
                          "2023-09-03T22:23:04Zjunk"}) {
    EXPECT_FALSE(Time::Parse(bad).has_value()) << bad;
  }
}

TEST(TimeTest, ClockConversionPinsTimesBeyondItsRange) {
  using Clock = std::chrono::system_clock;
  EXPECT_EQ(Time::Parse("9999-12-31T23:59:59Z")->ToSysTime(), Clock::time_point::max());
  EXPECT_EQ(Time().ToSysTime(), Clock::time_point::min());  // 0001-01-01
  // Whole seconds make the round trip exact whatever the clock's tick.
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  EXPECT_EQ(Time::FromSysTime(now).ToSysTime(), now);
  // A server's far-future expiry stays in the future.
  EXPECT_GT(Time::Parse("2500-01-01T00:00:00Z")->ToSysTime(), Clock::now());
}

}  // namespace
}  // namespace kovra::model

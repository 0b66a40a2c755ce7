/*
 * Converts between RFC 3339 text, the system clock and a UTC count of seconds and nanoseconds that
 * carries its zone offset beside it. Parse checks the text by fixed positions, reads the fields as
 * local time and subtracts the offset. The two writers add the offset back and split the sum with
 * toCivil, so a time is printed in the zone it was given in. Rounding down instead of toward zero
 * keeps times before 1970 right.
 */
#include "utils/model/time.h"

#include <fmt/format.h>

namespace kovra::model {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Rounds toward minus infinity, where C++ division truncates toward zero: for -1 and 86400 the
// quotient is 0, the remainder is not zero and the signs differ, so the result is -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Civil toCivil(int64_t local_seconds) {
  int64_t day_count = floorDiv(local_seconds, 86400);
  // Never negative, thanks to the floor: -1 gives day -1 and 86399 seconds, which is 23:59:59 on
  // 1969-12-31.
  int64_t rem = local_seconds - day_count * 86400;
  year_month_day ymd{sys_days{days{day_count}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

std::string fraction(int32_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits keeps the leading zeros that give the fraction its value: 5000000
  // becomes "005000000" and then ".005".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Reads exactly n decimal digits at pos; on failure out is left untouched, so callers must check
// the result before using it.
bool digits(std::string_view s, size_t pos, size_t n, unsigned* out) {
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The floor keeps the nanosecond part between 0 and 999999999 before 1970 too: -1 ns becomes
  // second -1 with 999999999 ns.
  int64_t secs = floorDiv(ns, 1000000000);
  return FromUnix(secs, static_cast<int32_t>(ns - secs * 1000000000));
}

std::chrono::system_clock::time_point Time::ToSysTime() const {
  using Clock = std::chrono::system_clock;
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262): times
  // beyond its range are pinned to its ends instead of wrapping around.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  // The limit stops a second short of the clock's end to leave room for the nanoseconds. Both
  // checks must come before the sum below, which would overflow for such times.
  if (seconds_ > kMaxSeconds) return Clock::time_point::max();
  if (seconds_ < -kMaxSeconds) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds_) +
                                                                       std::chrono::nanoseconds(nanos_)));
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time \"{}\" as RFC 3339: invalid date-time", s));
  };
  unsigned year, month, day, hour, minute, second;
  // The length test must precede the fixed indexes: 19 characters of date and time plus at least
  // one for the zone, which also makes s[19] readable below.
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) ||
      s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return bad();
  }
  year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                     std::chrono::day{day}};
  // ok() knows the month lengths and leap years, so 2023-02-30 fails here. A leap second written
  // as :60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // More than nine digits are refused, not rounded.
    if (n == 0 || n > 9) return bad();
    unsigned frac;
    digits(s, start, n, &frac);
    // Scales the digits to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    unsigned oh, om;
    // The exact length also catches a missing zone and any text after it.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, &oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // East is positive: "-04:30" gives -16200.
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t local = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                  hour * 3600 + minute * 60 + second;
  Time t;
  t.seconds_ = local - offset;
  t.nanos_ = nanos;
  t.offset_ = offset;
  return t;
}

std::string Time::ToRfc3339() const {
  Civil c = toCivil(seconds_ + offset_);
  std::string zone = "Z";
  // A zone given as "+00:00" has offset 0 as well and is written back as "Z".
  if (offset_ != 0) {
    int32_t a = offset_ < 0 ? -offset_ : offset_;
    zone = fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, fraction(nanos_), zone);
}

std::string Time::String() const {
  Civil c = toCivil(seconds_ + offset_);
  int32_t a = offset_ < 0 ? -offset_ : offset_;
  std::string offset = fmt::format("{}{:02d}{:02d}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, fraction(nanos_), offset,
                     offset_ == 0 ? std::string("UTC") : offset);
}

}  // namespace kovra::model

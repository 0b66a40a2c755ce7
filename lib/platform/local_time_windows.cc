#include "platform/local_time.h"

namespace kovra::platform {
namespace {

// The C runtime refuses instants before 1970 (and local times before it):
// those are computed here from the zone's offset two days after 1970
// (daylight saving time is not applied to them).
constexpr std::time_t kFirstSafeInstant = 2 * 86400;

// The UTC calendar of `t` (any sign), days-from-civil in reverse.
std::tm civilTime(std::time_t t) {
  std::time_t days = t / 86400;
  std::time_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::tm tm{};
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const std::time_t z = days + 719468;
  const std::time_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::time_t doe = z - era * 146097;
  const std::time_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::time_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::time_t mp = (5 * doy + 2) / 153;
  const std::time_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::time_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::time_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_year = static_cast<int>(year - 1900);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  tm.tm_yday = kDaysBefore[tm.tm_mon] + tm.tm_mday - 1 + (leap && tm.tm_mon > 1 ? 1 : 0);
  return tm;
}

std::optional<std::tm> runtimeLocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

long runtimeOffset(std::time_t t) {
  std::optional<std::tm> local = runtimeLocalTime(t);
  if (!local) return 0;
  // The local wall clock read as if it were UTC, minus the real instant.
  return static_cast<long>(_mkgmtime(&*local) - t);
}

}  // namespace

std::optional<std::tm> LocalTime(std::time_t t) {
  if (t >= kFirstSafeInstant) return runtimeLocalTime(t);
  return civilTime(t + runtimeOffset(kFirstSafeInstant));
}

long UtcOffset(std::time_t t) { return runtimeOffset(t >= kFirstSafeInstant ? t : kFirstSafeInstant); }

}  // namespace kovra::platform

/*
 * Converts through localtime_r, which fills the caller's own tm, and takes the UTC offset from
 * that result, or 0 when the conversion fails.
 */
#include "platform/local_time.h"

namespace kovra::platform {

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

long UtcOffset(std::time_t t) {
  const std::optional<std::tm> tm = LocalTime(t);
  return tm ? tm->tm_gmtoff : 0;
}

}  // namespace kovra::platform

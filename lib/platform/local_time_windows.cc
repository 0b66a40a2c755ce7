#include "platform/local_time.h"

namespace kovra::platform {

std::optional<std::tm> LocalTime(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
  return tm;
}

long UtcOffset(std::time_t t) {
  std::optional<std::tm> local = LocalTime(t);
  if (!local) return 0;
  // The local wall clock read as if it were UTC, minus the real instant.
  return static_cast<long>(_mkgmtime(&*local) - t);
}

}  // namespace kovra::platform

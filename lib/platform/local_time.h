// Broken-down local time, safe to call from several threads.
#pragma once

#include <ctime>
#include <optional>

namespace kovra::platform {

// `t` in the system's local time zone; nullopt when it is out of the
// system's range.
std::optional<std::tm> LocalTime(std::time_t t);
// The local time zone's offset from UTC at `t`, in seconds east of UTC.
long UtcOffset(std::time_t t);

}  // namespace kovra::platform

// A point in time as the server's JSON writes it: an RFC 3339 date-time text
// with optional fractional seconds, keeping the zone offset it was given in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace kovra::model {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);
  // Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  // The clock's time point; times outside the clock's range (before 1677 or
  // after 2262, the zero time among them) give its minimum or maximum.
  std::chrono::system_clock::time_point ToSysTime() const;

  // RFC 3339 with the fraction's trailing zeros dropped, in the original
  // offset ("Z" for UTC): "2023-09-03T22:23:04.5Z".
  std::string ToRfc3339() const;
  // The long text form "2023-09-03 22:23:04 +0000 UTC"; the fraction only
  // when not zero; a non-UTC offset is shown as "+0200 +0200".
  std::string String() const;

  // Same instant (offsets may differ).
  bool Equal(const Time& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }
  // Same instant and same offset.
  bool operator==(const Time&) const = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01 UTC
  int64_t seconds_ = kZeroSeconds;  // since 1970-01-01 UTC
  int32_t nanos_ = 0;
  int32_t offset_ = 0;  // zone offset east of UTC, in seconds
};

}  // namespace kovra::model

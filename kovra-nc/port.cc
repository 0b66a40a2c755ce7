#include "kovra-nc/port.h"

#include "utils/cmdline/flag_set.h"

namespace kovra::nc {

std::optional<uint16_t> ParsePort(std::string_view text) {
  int64_t value = 0;
  if (!cmdline::ParseInt(text, &value)) return std::nullopt;
  // The value must read within 32 bits before the port range applies.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace kovra::nc

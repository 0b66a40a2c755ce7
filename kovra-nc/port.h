// The target port of a CONNECT request, read from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kovra::nc {

// The port in the platform's integer notation (decimal, 0x, 0o or 0b prefix,
// a leading 0 for octal, an optional sign), within 1..65535; nullopt when
// the text does not read or is out of range.
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace kovra::nc

// The version texts every program prints for -v.
#pragma once

#include <string_view>

namespace kovra::version {

// "31.0"
std::string_view Version();
// Short commit id of the build, or "unknown" outside a git checkout.
std::string_view BuildRevision();
// UTC date and time of the build configuration, "YYYY-MM-DD HH:MM:SS".
std::string_view BuildDate();

}  // namespace kovra::version

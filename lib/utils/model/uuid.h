// Random (version 4) UUIDs, which name the agents' ephemeral keys.
#pragma once

#include <string>

#include "errors/error.h"

namespace kovra::model {

// A new random UUID in its usual text form: 36 characters of lower-case hex
// digits and hyphens. When the random source fails, logs
// "ERROR: Failed to generate UUID!: <cause>" as an error line and returns
// the cause.
Result<std::string> UUIDv4();

}  // namespace kovra::model

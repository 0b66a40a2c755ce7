// The text of an errno value as an Error, first letter in lower case as in
// every error text of the system: "connection reset by peer".
#pragma once

#include "errors/error.h"

namespace kovra::platform {

Error ErrnoError(int err);

}  // namespace kovra::platform

// The text of an errno value as an Error, e.g. "Connection reset by peer".
#pragma once

#include "errors/error.h"

namespace kovra::platform {

Error ErrnoError(int err);

}  // namespace kovra::platform

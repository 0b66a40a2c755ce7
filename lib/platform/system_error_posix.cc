/*
 * Both functions turn an errno value into its text through ErrnoError.
 */
#include <cerrno>

#include "platform/errno_error.h"
#include "platform/system_error.h"

namespace kovra::platform {

Error SystemError(uint32_t code) { return ErrnoError(static_cast<int>(code)); }
Error LastSystemError() { return ErrnoError(errno); }

}  // namespace kovra::platform

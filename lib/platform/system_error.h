// The text of a system error code as an Error, first letter in lower case as
// in every error text of the system. On Windows the code is a GetLastError
// value and the text comes from FormatMessage ("access is denied"); on POSIX
// it is an errno value (the same text as ErrnoError).
#pragma once

#include <cstdint>

#include "errors/error.h"

namespace kovra::platform {

Error SystemError(uint32_t code);
// The calling thread's last system error (GetLastError, errno).
Error LastSystemError();

}  // namespace kovra::platform

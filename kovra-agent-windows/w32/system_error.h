// Failures of the system as error values.
//
// Two kinds of report reach the bindings: a status code returned by the call
// (registry, security information, access lists), which becomes Error(code),
// and a failed result with the thread's last error (windows, menus, handles,
// memory), which becomes LastError(). Both carry the system's message text.
//
//   if (LSTATUS rc = ::RegCloseKey(key); rc != ERROR_SUCCESS) return Fail(w32::Error(rc));
//   if (!::EnableMenuItem(...)) return Fail(w32::LastError());
//   if (err.Is(w32::ErrFileNotFound())) ...   // a missing registry value
#pragma once

#include <cstdint>
#include <string>

#include "errors/error.h"

namespace kovra::w32 {

// "File not found": what every status-code binding returns for
// ERROR_FILE_NOT_FOUND (2). Compared by identity.
const kovra::Error& ErrFileNotFound();

// The system's message for `code` (default language), white space trimmed;
// when the system cannot format it, the text of that failure.
std::string ErrorToString(uint32_t code);

// A status code as an error: ErrFileNotFound() for 2, otherwise
// "<system message> (0x<code>)".
kovra::Error Error(uint32_t code);

// The calling thread's last error as an error carrying the system's message.
kovra::Error LastError();
// The same for a code taken from GetLastError() earlier.
kovra::Error LastErrorFromCode(uint32_t code);

}  // namespace kovra::w32

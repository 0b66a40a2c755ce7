// The system's certificate viewer (cryptui, loaded from the system directory).
#pragma once

#include <string_view>

#include "kovra-agent-windows/w32/wincrypt/certificate_context.h"

namespace kovra::w32::cryptuiapi {

// What a viewer can show; only certificates are supported.
enum class ContextType : DWORD { kCertificate = 1, kCrl = 2, kCtl = 3 };

// Shows the context in the system's viewer (context type 1, no flags) and
// returns when the user closes it. False when the viewer could not be shown;
// a context of another type logs "Unsupported context: <type>" and gives false.
bool CryptUIDlgViewContext(ContextType type, const CERT_CONTEXT* context, HWND owner, std::string_view title);

}  // namespace kovra::w32::cryptuiapi

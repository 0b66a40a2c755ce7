/*
 * Hands a certificate to the system's own viewer through a function looked up at run time in
 * cryptui.dll. The type check, the lookup and the title conversion come first, and a failure in
 * one of them returns false before the viewer is called.
 */
#include "kovra-agent-windows/w32/cryptuiapi/view_context.h"

#include "kovra-agent-windows/w32/system_library.h"
#include "kovra-agent-windows/w32/text.h"
#include "utils/logging/std_log.h"

namespace kovra::w32::cryptuiapi {
namespace {

using ViewFn = BOOL(WINAPI*)(DWORD, const void*, HWND, LPCWSTR, DWORD, void*);

}  // namespace

bool CryptUIDlgViewContext(ContextType type, const CERT_CONTEXT* context, HWND owner, std::string_view title) {
  if (type != ContextType::kCertificate) {
    stdlog::Printf("Unsupported context: {}\n", static_cast<DWORD>(type));
    return false;
  }
  // Static, so later calls reuse the same lookup object.
  static SystemProc<ViewFn> view(L"cryptui.dll", "CryptUIDlgViewContext");
  auto fn = view.Get();
  if (!fn) return false;
  auto caption = ToUtf16(title);
  if (!caption) return false;
  return (*fn)(static_cast<DWORD>(type), context, owner, caption->c_str(), 0, nullptr) != FALSE;
}

}  // namespace kovra::w32::cryptuiapi

/*
 * Loads a DLL from the System32 directory only; nothing here unloads it, so it stays loaded.
 */
#include "kovra-agent-windows/w32/system_library.h"

#include "kovra-agent-windows/w32/system_error.h"

namespace kovra::w32 {

Result<HMODULE> LoadSystemLibrary(const wchar_t* name) {
  HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return Fail(LastError());
  return module;
}

}  // namespace kovra::w32

// Owners of system handles: each releases its handle when it goes out of
// scope, on every path. All of them are std::unique_ptr over the handle's
// pointer type, so get(), release() and reset() work as usual.
//
//   Result<Handle> mapping = OpenFileMapping(FILE_MAP_ALL_ACCESS, false, name);
//   HANDLE h = mapping->get();   // closed when `mapping` goes
#pragma once

#include <memory>
#include <type_traits>

#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
// A kernel object handle (process, token, file mapping), closed with CloseHandle.
using Handle = std::unique_ptr<void, HandleCloser>;

struct ViewUnmapper {
  void operator()(void* view) const { ::UnmapViewOfFile(view); }
};
// A mapped view of a file mapping, unmapped with UnmapViewOfFile.
using MappedView = std::unique_ptr<void, ViewUnmapper>;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
// Memory the system allocated with LocalAlloc (security descriptors, access
// lists, SID texts), freed with LocalFree.
template <class T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

struct KeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
// An open registry key, closed with RegCloseKey. Never holds a predefined
// root such as HKEY_CURRENT_USER.
using RegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct GdiDeleter {
  void operator()(HFONT font) const { ::DeleteObject(font); }
};
// A font, deleted with DeleteObject.
using Font = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiDeleter>;

struct MenuDestroyer {
  void operator()(HMENU menu) const { ::DestroyMenu(menu); }
};
// A menu, destroyed with DestroyMenu.
using Menu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

struct WindowDestroyer {
  void operator()(HWND window) const {
    if (::IsWindow(window)) ::DestroyWindow(window);
  }
};
// A top-level window, destroyed with DestroyWindow unless it is gone already.
using Window = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

}  // namespace kovra::w32

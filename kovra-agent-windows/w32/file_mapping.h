// Bindings for named file mappings (kernel32): the shared memory of the
// window-message agent protocol. Failures carry the thread's last error.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "errors/error.h"
#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {

Result<Handle> OpenFileMapping(DWORD access, bool inherit, std::string_view name);
Result<MappedView> MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes);
Status UnmapViewOfFile(MappedView view);

// The bytes of a mapped view that can be read and written: the committed,
// writable run of pages starting at the view's base, as the system reports it
// (VirtualQuery). The caller never touches memory past this span.
Result<std::span<uint8_t>> WritableViewBytes(const MappedView& view);

}  // namespace kovra::w32

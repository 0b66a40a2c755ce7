/*
 * Opens named shared memory, maps it and measures how much of the view may be written. The usual
 * order is OpenFileMapping, MapViewOfFile, then WritableViewBytes on the view, whose span is valid
 * only while the view stays mapped.
 */
#include "kovra-agent-windows/w32/file_mapping.h"

#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"

namespace kovra::w32 {

Result<Handle> OpenFileMapping(DWORD access, bool inherit, std::string_view name) {
  auto wide = ToUtf16(name);
  if (!wide) return Fail(wide.error());
  Handle mapping(::OpenFileMappingW(access, inherit ? TRUE : FALSE, wide->c_str()));
  if (!mapping) return Fail(LastError());
  return mapping;
}

Result<MappedView> MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes) {
  MappedView view(::MapViewOfFile(mapping, access, offset_high, offset_low, bytes));
  if (!view) return Fail(LastError());
  return view;
}

Status UnmapViewOfFile(MappedView view) {
  // Ownership is released first, so the view's destructor does not unmap the same address again,
  // even when this call fails.
  if (!::UnmapViewOfFile(view.release())) return Fail(LastError());
  return {};
}

Result<std::span<uint8_t>> WritableViewBytes(const MappedView& view) {
  MEMORY_BASIC_INFORMATION info = {};
  if (::VirtualQuery(view.get(), &info, sizeof(info)) != sizeof(info)) return Fail(LastError());
  constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  // The query itself succeeded here and set no last error, so the refusal supplies its own code.
  if (info.State != MEM_COMMIT || (info.Protect & kWritable) == 0 || (info.Protect & PAGE_GUARD) != 0) {
    return Fail(LastErrorFromCode(ERROR_ACCESS_DENIED));
  }
  // The region starts at the page of the view's base, which is the base.
  auto* base = static_cast<uint8_t*>(view.get());
  const auto* region_base = static_cast<const uint8_t*>(info.BaseAddress);
  const size_t skipped = static_cast<size_t>(base - region_base);
  // With the base at the region's start, skipped is 0 and an 8192-byte region gives an 8192-byte
  // span.
  if (skipped >= info.RegionSize) return std::span<uint8_t>();
  return std::span<uint8_t>(base, info.RegionSize - skipped);
}

}  // namespace kovra::w32

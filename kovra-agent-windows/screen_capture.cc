/*
 * Copies a rectangle of the screen into a memory bitmap with GDI, reads the pixels back and writes
 * them to disk as an uncompressed 24-bit BMP. The window variant only looks up the window's
 * rectangle and hands it to the area variant, so anything lying over the window is in the picture
 * too. Small owner types release each GDI handle on every return path; they differ because a
 * screen DC is released, a memory DC deleted and a bitmap deleted as an object.
 */
#include "kovra-agent-windows/screen_capture.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <type_traits>
#include <vector>

#include "kovra-agent-windows/w32/system_error.h"

namespace kovra::agentwin::testing {
namespace {

struct ScreenDcReleaser {
  void operator()(HDC dc) const { ::ReleaseDC(nullptr, dc); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDcReleaser>;

struct MemoryDcDeleter {
  void operator()(HDC dc) const { ::DeleteDC(dc); }
};
using MemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, MemoryDcDeleter>;

struct BitmapDeleter {
  void operator()(HBITMAP bitmap) const { ::DeleteObject(bitmap); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

// Puts the selected object back into the memory DC before either goes.
class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), old_(::SelectObject(dc, object)) {}
  ~Selection() { ::SelectObject(dc_, old_); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// Appends the value's low byte first, as BMP fields need on disk: the 32-bit 54 becomes 36 00 00
// 00. Negative values are sign-extended before the shift, so their two's complement bytes come out
// right.
template <class T>
void put(std::vector<uint8_t>& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

}  // namespace

Status SaveScreenArea(const RECT& area, const std::string& path) {
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  // An inverted rectangle is refused here as well, before its negative size could reach the
  // unsigned arithmetic below.
  if (width <= 0 || height <= 0) return Fail("empty screen area");
  ScreenDc screen(::GetDC(nullptr));
  // The error is read while the return value is built, before the destructors make GDI calls of
  // their own.
  if (!screen) return Fail("GetDC", w32::LastError());
  MemoryDc memory(::CreateCompatibleDC(screen.get()));
  if (!memory) return Fail("CreateCompatibleDC", w32::LastError());
  Bitmap bitmap(::CreateCompatibleBitmap(screen.get(), width, height));
  if (!bitmap) return Fail("CreateCompatibleBitmap", w32::LastError());

  // Rows bottom-up, 3 bytes a pixel, each row padded to 4 bytes: the BMP
  // file's own layout, so GetDIBits fills the file's pixel array directly.
  const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * static_cast<uint32_t>(height));
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // A positive height asks GetDIBits for bottom-up rows.
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  {
    // The block ends the selection before GetDIBits runs, which requires that the bitmap is not
    // selected into a DC.
    Selection selected(memory.get(), bitmap.get());
    if (!::BitBlt(memory.get(), 0, 0, width, height, screen.get(), area.left, area.top, SRCCOPY)) {
      return Fail("BitBlt", w32::LastError());
    }
  }
  // The call returns the number of rows copied, so a partial copy counts as a failure too.
  if (::GetDIBits(memory.get(), bitmap.get(), 0, static_cast<UINT>(height), pixels.data(), &info,
                  DIB_RGB_COLORS) != height) {
    return Fail("GetDIBits", w32::LastError());
  }

  // The 14-byte file header and the 40-byte info header; their sum, 54, is also the offset of the
  // pixels written below.
  constexpr uint32_t kHeaders = 14 + 40;
  std::vector<uint8_t> file;
  file.reserve(kHeaders + pixels.size());
  file.push_back('B');
  file.push_back('M');
  put<uint32_t>(file, kHeaders + static_cast<uint32_t>(pixels.size()));
  put<uint32_t>(file, 0);
  put<uint32_t>(file, kHeaders);
  put<uint32_t>(file, 40);
  put<int32_t>(file, width);
  put<int32_t>(file, height);
  put<uint16_t>(file, 1);
  put<uint16_t>(file, 24);
  put<uint32_t>(file, BI_RGB);
  put<uint32_t>(file, static_cast<uint32_t>(pixels.size()));
  put<int32_t>(file, 3780);  // 96 dots per inch
  put<int32_t>(file, 3780);
  put<uint32_t>(file, 0);
  put<uint32_t>(file, 0);
  file.insert(file.end(), pixels.begin(), pixels.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // One check covers both a failed open and a failed write, as either leaves the stream in a
  // failed state.
  if (!out) return Fail("cannot write " + path);
  return {};
}

Status SaveWindowPicture(HWND window, const std::string& path) {
  RECT frame = {};
  if (!::GetWindowRect(window, &frame)) return Fail("GetWindowRect", w32::LastError());
  return SaveScreenArea(frame, path);
}

}  // namespace kovra::agentwin::testing

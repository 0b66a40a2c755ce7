/*
 * Wraps user32 and gdi32 calls so that callers pass UTF-8 and get results or errors back. Text is
 * converted first, and in most calls a failed conversion ends the call before the system is asked;
 * message boxes show an empty text instead. System failures are turned into errors right after the
 * call, since a later call could overwrite the thread's last error. Combo-box reads go through
 * window messages, which answer CB_ERR rather than setting a last error, so they share one fixed
 * error.
 */
#include "kovra-agent-windows/w32/window.h"

#include <algorithm>
#include <vector>

#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"

namespace kovra::w32 {
namespace {

const kovra::Error& errComboBox() {
  static const kovra::Error err = kovra::Error::New("CB_ERR");
  return err;
}

}  // namespace

// Both texts are passed as strings and not as null, so an empty title is no wildcard: it matches
// only a window whose title is empty.
Result<HWND> FindWindow(std::string_view class_name, std::string_view title) {
  auto cls = ToUtf16(class_name);
  if (!cls) return Fail(cls.error());
  auto name = ToUtf16(title);
  if (!name) return Fail(name.error());
  ::SetLastError(ERROR_SUCCESS);
  HWND window = ::FindWindowW(cls->c_str(), name->c_str());
  if (window == nullptr) {
    const DWORD code = ::GetLastError();
    // The last error was cleared before the call, so a code of 0 here means that the search simply
    // found nothing. It is reported as file not found, which gives callers a real error to test
    // for.
    return Fail(LastErrorFromCode(code == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : code));
  }
  return window;
}

Result<HWND> CreateWindowEx(DWORD ex_style, std::string_view class_name, std::string_view title, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            void* param) {
  auto cls = ToUtf16(class_name);
  if (!cls) return Fail(cls.error());
  auto name = ToUtf16(title);
  if (!name) return Fail(name.error());
  HWND window = ::CreateWindowExW(ex_style, cls->c_str(), name->c_str(), style, x, y, width, height, parent, menu,
                                  instance, param);
  if (window == nullptr) return Fail(LastError());
  return window;
}

Result<bool> GetMessage(MSG* msg, HWND window, UINT first, UINT last) {
  const BOOL r = ::GetMessageW(msg, window, first, last);
  // The BOOL has three outcomes, and -1 would pass as true, so it must be tested before the
  // conversion to bool.
  if (r == -1) return Fail(LastError());
  return r != 0;
}

Status AppendMenu(HMENU menu, UINT flags, UINT_PTR id, std::string_view text) {
  auto wide = ToUtf16(text);
  if (!wide) return Fail(wide.error());
  if (!::AppendMenuW(menu, flags, id, wide->c_str())) return Fail(LastError());
  return {};
}

Status SetMenuDefaultItem(HMENU menu, UINT item, bool by_position) {
  if (!::SetMenuDefaultItem(menu, item, by_position ? TRUE : FALSE)) return Fail(LastError());
  return {};
}

Result<UINT> GetMenuDefaultItem(HMENU menu, bool by_position, UINT flags) {
  const UINT item = ::GetMenuDefaultItem(menu, by_position ? TRUE : FALSE, flags);
  // The system answers -1 for failure, which is the largest value in the unsigned return type.
  if (item == static_cast<UINT>(-1)) return Fail(LastError());
  return item;
}

Result<int> TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) {
  const BOOL r = ::TrackPopupMenu(menu, flags, x, y, 0, owner, nullptr);
  // With this flag the answer is a command id, and 0 can mean that the user closed the menu. It is
  // therefore handed on and not treated as a failure.
  if ((flags & TPM_RETURNCMD) != 0) return static_cast<int>(r);
  if (!r) return Fail(LastError());
  return 1;
}

Result<int> MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT style) {
  // A message box shows what it can: NUL characters end the text early
  // rather than losing the whole message.
  auto body = ToUtf16(text.substr(0, text.find('\0')));
  // Without a NUL, find returns npos and substr keeps the whole caption.
  auto title = ToUtf16(caption.substr(0, caption.find('\0')));
  // Text that cannot be converted becomes an empty string, so the box still appears and the user
  // can still answer.
  const int answer = ::MessageBoxW(owner, body ? body->c_str() : L"", title ? title->c_str() : L"", style);
  if (answer == 0) return Fail(LastError());
  return answer;
}

// Returns an empty string both for a window without text and for a failed call; the two cannot be
// told apart here.
std::string WindowText(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  if (length <= 0) return "";
  // The reported length leaves out the terminating NUL, hence the extra element.
  std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
  const int n = ::GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
  // Uses the count really copied, since the length reported earlier may be larger than the text.
  return FromUtf16(std::wstring_view(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0));
}

Status SetWindowText(HWND window, std::string_view text) {
  auto wide = ToUtf16(text);
  if (!wide) return Fail(wide.error());
  if (!::SetWindowTextW(window, wide->c_str())) return Fail(LastError());
  return {};
}

// The result is not a success flag: it is true when the window was disabled before the call.
bool EnableWindow(HWND window, bool enable) { return ::EnableWindow(window, enable ? TRUE : FALSE) != FALSE; }

Result<RECT> GetClientRect(HWND window) {
  RECT rect = {};
  if (!::GetClientRect(window, &rect)) return Fail(LastError());
  return rect;
}

Status InvalidateRect(HWND window, const RECT* rect, bool erase) {
  if (!::InvalidateRect(window, rect, erase ? TRUE : FALSE)) return Fail(LastError());
  return {};
}

Result<HCURSOR> LoadCursorResource(int id) {
  // A null instance selects the system's own cursors. These are shared, so the caller must not
  // destroy the handle.
  HCURSOR cursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
  if (cursor == nullptr) return Fail(LastError());
  return cursor;
}

Font CreateFont(int height, int width, int escapement, int orientation, int weight, bool italic, bool underline,
                bool strike_out, DWORD charset, DWORD out_precision, DWORD clip_precision, DWORD quality,
                DWORD pitch_and_family, std::string_view face) {
  auto name = ToUtf16(face);
  // A face name that cannot be converted gives the same empty font as a failed creation, so
  // callers have one case to check.
  if (!name) return Font();
  return Font(::CreateFontW(height, width, escapement, orientation, weight, italic, underline, strike_out, charset,
                            out_precision, clip_precision, quality, pitch_and_family, name->c_str()));
}

// Draws up to the first NUL. A text that cannot be converted returns 0, the same value the system
// uses for failure.
int DrawText(HDC dc, std::string_view text, RECT* rect, UINT format) {
  auto wide = ToUtf16(text.substr(0, text.find('\0')));
  if (!wide) return 0;
  // The length is passed explicitly, so the system does not have to search for a terminator.
  return ::DrawTextW(dc, wide->data(), static_cast<int>(wide->size()), rect, format);
}

int DrawTextEx(HDC dc, std::string_view text, RECT* rect, UINT format, DRAWTEXTPARAMS* params) {
  auto wide = ToUtf16(text.substr(0, text.find('\0')));
  if (!wide) return 0;
  return ::DrawTextExW(dc, wide->data(), static_cast<int>(wide->size()), rect, format, params);
}

Status DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step, HBRUSH brush, UINT flags) {
  if (!::DrawIconEx(dc, x, y, icon, width, height, step, brush, flags)) return Fail(LastError());
  return {};
}

void EndPaint(HWND window, const PAINTSTRUCT* paint) { ::EndPaint(window, paint); }

Result<int> GetComboBoxSelectedItem(HWND combo) {
  const LRESULT r = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
  // CB_ERR is also the answer when nothing is selected, so an empty selection arrives as this
  // error.
  if (r == CB_ERR) return Fail(errComboBox());
  return static_cast<int>(r);
}

// The length counts UTF-16 units without the terminating NUL.
Result<int> GetComboBoxItemValueLength(HWND combo, int index) {
  const LRESULT r = ::SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  if (r == CB_ERR) return Fail(errComboBox());
  return static_cast<int>(r);
}

// Asks for the length first, sizes the buffer from it and then fetches the text. A bad index
// already fails at the first step.
Result<std::string> GetComboBoxItemValue(HWND combo, int index) {
  auto length = GetComboBoxItemValueLength(combo, index);
  if (!length) return Fail(length.error());
  std::vector<wchar_t> buffer(static_cast<size_t>(*length) + 1);
  const LRESULT r =
      ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer.data()));
  if (r == CB_ERR) return Fail(errComboBox());
  // The count is kept within the buffer: with a length of 5 the buffer has 6 elements, and at most
  // 5 are read. Other negative answers count as no text.
  const size_t n = r < 0 ? 0 : std::min(static_cast<size_t>(r), buffer.size() - 1);
  return FromUtf16(std::wstring_view(buffer.data(), n));
}

Result<std::string> GetComboBoxSelectedItemValue(HWND combo) {
  auto index = GetComboBoxSelectedItem(combo);
  if (!index) return Fail(index.error());
  return GetComboBoxItemValue(combo, *index);
}

}  // namespace kovra::w32

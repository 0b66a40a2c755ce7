// Bindings for windows, menus, message boxes, drawing and combo boxes
// (user32, gdi32). Failures carry the thread's last error. The window and
// menu calls belong on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {

// The top-level window of that class and title; an error when there is none.
Result<HWND> FindWindow(std::string_view class_name, std::string_view title);
Result<HWND> CreateWindowEx(DWORD ex_style, std::string_view class_name, std::string_view title, DWORD style,
                            int x, int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            void* param);
// True for a message, false for WM_QUIT, an error when the system answers -1.
Result<bool> GetMessage(MSG* msg, HWND window, UINT first, UINT last);

Status AppendMenu(HMENU menu, UINT flags, UINT_PTR id, std::string_view text);
Status SetMenuDefaultItem(HMENU menu, UINT item, bool by_position);
// The default item; an error when the menu has none.
Result<UINT> GetMenuDefaultItem(HMENU menu, bool by_position, UINT flags);
// With TPM_RETURNCMD the chosen command (0 for none); otherwise 1.
Result<int> TrackPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner);

// The button the user chose.
Result<int> MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT style);

// The window's text, read whole.
std::string WindowText(HWND window);
Status SetWindowText(HWND window, std::string_view text);
bool EnableWindow(HWND window, bool enable);
Result<RECT> GetClientRect(HWND window);
Status InvalidateRect(HWND window, const RECT* rect, bool erase);
// A system cursor by number (IDC_ARROW is 32512).
Result<HCURSOR> LoadCursorResource(int id);

// A font, or none when the system cannot make it.
Font CreateFont(int height, int width, int escapement, int orientation, int weight, bool italic, bool underline,
                bool strike_out, DWORD charset, DWORD out_precision, DWORD clip_precision, DWORD quality,
                DWORD pitch_and_family, std::string_view face);
int DrawText(HDC dc, std::string_view text, RECT* rect, UINT format);
int DrawTextEx(HDC dc, std::string_view text, RECT* rect, UINT format, DRAWTEXTPARAMS* params);
Status DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT step, HBRUSH brush, UINT flags);
void EndPaint(HWND window, const PAINTSTRUCT* paint);

// Combo-box reads; a system answer of CB_ERR fails with "CB_ERR".
Result<int> GetComboBoxSelectedItem(HWND combo);
Result<int> GetComboBoxItemValueLength(HWND combo, int index);
Result<std::string> GetComboBoxItemValue(HWND combo, int index);
Result<std::string> GetComboBoxSelectedItemValue(HWND combo);

}  // namespace kovra::w32

/*
 * Shows a top-most window and blocks in a nested message loop until the dialog is done. Run
 * registers the window class once per kind, claims the kind's slot, and passes the Dialog object
 * to the window it creates. The window procedure stores that pointer in the window and forwards
 * messages to the virtual handlers. Only done_ ends the loop, so handlers finish through close()
 * or finish().
 */
#include "kovra-agent-windows/dialogs/dialog_frame.h"

#include "kovra-agent-windows/dialogs/dialogs.h"
#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"
#include "kovra-agent-windows/w32/window.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {
namespace {

constexpr DWORD kDialogExStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;  // 0x09
constexpr DWORD kDialogStyle = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;    // 0x10C80000

HICON& iconSlot() {
  static HICON icon = nullptr;
  return icon;
}

// Frees the kind's slot on every way out of Run.
class SlotClaim {
 public:
  explicit SlotClaim(DialogKind& kind) : kind_(kind) {
    std::lock_guard lock(kind_.mu);
    if (kind_.open) return;
    kind_.open = true;
    claimed_ = true;
  }
  // A refused claim must leave the flag alone, since it belongs to the dialog that is still open.
  ~SlotClaim() {
    if (!claimed_) return;
    std::lock_guard lock(kind_.mu);
    kind_.open = false;
  }
  bool claimed() const { return claimed_; }

 private:
  DialogKind& kind_;
  bool claimed_ = false;
};

}  // namespace

void SetDialogIcon(HICON icon) { iconSlot() = icon; }
HICON DialogIcon() { return iconSlot(); }

void ShowError(const std::string& text) {
  (void)w32::MessageBox(nullptr, text, "Kovra Agent Error", MB_ICONERROR | MB_SYSTEMMODAL);
}

w32::Font DialogFont(int height, int weight) {
  return w32::CreateFont(height, 0, 0, 0, weight, false, false, false, DEFAULT_CHARSET, OUT_OUTLINE_PRECIS,
                         CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, VARIABLE_PITCH, "Tahoma");
}

// Centres each axis on its own: 480 x 290 on a 1920 x 1080 screen gives x = 720, y = 395. An axis
// that does not fit keeps the position passed in.
DialogRect DlgSize(int x, int y, int width, int height) {
  const int screen_width = ::GetSystemMetrics(SM_CXSCREEN);
  const int screen_height = ::GetSystemMetrics(SM_CYSCREEN);
  if (width < screen_width) x = (screen_width - width) / 2;
  if (height < screen_height) y = (screen_height - height) / 2;
  return {x, y, width, height};
}

Dialog::Dialog() : font_(DialogFont(14)), font_small_(DialogFont(13)) {}

Dialog::~Dialog() {
  if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
}

bool Dialog::Run(HINSTANCE instance, DialogKind& kind) {
  auto wide_class = w32::ToUtf16(kind.class_name);
  if (!wide_class) return false;
  {
    // This lock must be released before SlotClaim, which takes the same non-recursive mutex.
    std::lock_guard lock(kind.mu);
    if (!kind.registered) {
      WNDCLASSEXW cls = {};
      cls.cbSize = sizeof(cls);
      cls.lpfnWndProc = procedure;
      cls.hInstance = instance;
      // Read once, at registration: a later SetDialogIcon does not change the icon of a class
      // already registered.
      cls.hIcon = kind.class_icon ? DialogIcon() : nullptr;
      cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
      cls.lpszClassName = wide_class->c_str();
      if (::RegisterClassExW(&cls) == 0) {
        stdlog::Printf(fmt::runtime(kind.register_failure), w32::LastError().Message());
        return false;
      }
      kind.registered = true;
    }
  }
  // Held until Run returns. The loop below dispatches messages for the whole thread, so a handler
  // can call Run for the same kind again; that call stops here.
  SlotClaim slot(kind);
  if (!slot.claimed()) return false;

  const DialogRect rect = DlgSize(100, 100, kind.width, kind.height);
  // Passing this lets the procedure find the object. WM_CREATE is handled inside the call, so the
  // controls exist when it returns.
  auto window = w32::CreateWindowEx(kDialogExStyle, kind.class_name, kind.title, kDialogStyle, rect.x, rect.y,
                                    rect.width, rect.height, nullptr, nullptr, instance, this);
  if (!window) {
    stdlog::Printf(fmt::runtime(kind.create_failure), window.error().Message());
    return false;
  }
  ::SetForegroundWindow(*window);

  MSG msg;
  while (!done_) {
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (!::WaitMessage()) stdlog::Printf("WaitMessage failed: {}\n", w32::LastError().Message());
      continue;
    }
    // PeekMessageW hands out WM_QUIT like any other message and has now removed it, so it is
    // posted again with the same exit code.
    if (msg.message == WM_QUIT) {
      // The main loop must end too.
      done_ = true;
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // Handles keyboard navigation such as Tab; a message it has processed must not be dispatched a
    // second time.
    if (window_ != nullptr && ::IsDialogMessageW(window_, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // After finish() or WM_QUIT the window still exists; after close() it is already gone.
  if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
  window_ = nullptr;
  return true;
}

// Call from onCreate or later, when window_ is set. For a child window the menu argument carries
// the control id, which comes back in onCommand. A failure is logged and yields null, and the
// dialog carries on without that control.
HWND Dialog::addControl(const char* cls, const std::string& text, int id, int x, int y, int width, int height,
                        DWORD style, DWORD ex_style, HFONT font) {
  auto control = w32::CreateWindowEx(ex_style, cls, text, style, x, y, width, height, window_,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                     reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(window_, GWLP_HINSTANCE)),
                                     nullptr);
  if (!control) {
    stdlog::Printf("Failed to create control {}: {}\n", id, control.error().Message());
    return nullptr;
  }
  ::SendMessageW(*control, WM_SETFONT, reinterpret_cast<WPARAM>(font != nullptr ? font : font_.get()), TRUE);
  return *control;
}

void Dialog::drawText(HDC dc, const std::string& text, int left, int top, int right, int bottom, UINT format,
                      HFONT font) {
  RECT rect = {left, top, right, bottom};
  // The previous font is selected back before returning, so the device context does not keep hold
  // of the dialog's font.
  HGDIOBJ old = ::SelectObject(dc, font != nullptr ? font : font_.get());
  ::SetBkMode(dc, TRANSPARENT);
  w32::DrawText(dc, text, &rect, format);
  ::SelectObject(dc, old);
}

// DestroyWindow delivers WM_DESTROY before it returns, so window_ is null afterwards and must not
// be used by the caller.
void Dialog::close() {
  done_ = true;
  if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
}

LRESULT CALLBACK Dialog::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  // The first message carrying the object pointer. Setting window_ here, before CreateWindowEx has
  // returned, is what lets onCreate add controls.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<Dialog*>(create->lpCreateParams)->window_ = window;
  }
  auto* self = reinterpret_cast<Dialog*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages before WM_NCCREATE and after WM_DESTROY have no object attached.
  if (self == nullptr) return ::DefWindowProcW(window, message, w, l);
  switch (message) {
    case WM_CREATE:
      // Measured before onCreate, which places controls from the right and bottom edges.
      if (auto rect = w32::GetClientRect(window)) self->client_ = *rect;
      self->onCreate();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window, &paint);
      if (auto rect = w32::GetClientRect(window)) self->client_ = *rect;
      self->onPaint(dc, self->client_);
      w32::EndPaint(window, &paint);
      return 0;
    }
    case WM_CLOSE:
      self->close();
      return 0;
    case WM_DESTROY:
      // Cuts the link both ways, so late messages such as WM_NCDESTROY cannot reach the object.
      self->window_ = nullptr;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return 0;
    case WM_COMMAND:
      self->onCommand(LOWORD(w), HIWORD(w));
      return 0;
    default:
      if (self->onMessage(message, w, l)) return 0;
      return ::DefWindowProcW(window, message, w, l);
  }
}

}  // namespace kovra::agentwin

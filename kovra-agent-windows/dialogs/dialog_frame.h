// The frame every dialog shares: its window class, its single slot, the
// window itself, the nested message loop and the fonts.
//
//   class LoginDialog : public Dialog { ... };   // controls, painting, commands
//   LoginDialog dialog(...);
//   if (!dialog.Run(instance, kLoginClass, icon)) return std::nullopt;   // not shown
#pragma once

#include <mutex>
#include <string>

#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::agentwin {

// What one kind of dialog shares between calls: its slot.
struct DialogKind {
  DialogKind(const char* class_name, const char* title, int width, int height, bool class_icon,
             const char* register_failure, const char* create_failure)
      : class_name(class_name), title(title), width(width), height(height), class_icon(class_icon),
        register_failure(register_failure), create_failure(create_failure) {}

  const char* class_name;
  const char* title;
  int width;
  int height;
  bool class_icon;  // the tray icon as class icon
  const char* register_failure;  // the log line when the class cannot be registered
  const char* create_failure;    // the log line when the window cannot be made
  std::mutex mu;                 // guards `open`
  bool open = false;
  bool registered = false;
};

class Dialog {
 public:
  Dialog();
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Shows the dialog and runs its loop until it is done. False when it could
  // not be shown (another of its kind is open, or a system failure, logged).
  bool Run(HINSTANCE instance, DialogKind& kind);

 protected:
  // WM_CREATE: make the controls.
  virtual void onCreate() = 0;
  // WM_PAINT: draw the painted texts into the client rectangle.
  virtual void onPaint(HDC dc, const RECT& client) = 0;
  // A button click (notification 0) or another WM_COMMAND notification.
  virtual void onCommand(int id, int code) = 0;
  // Messages of the dialog's own (settings: the endpoint test's report).
  virtual bool onMessage(UINT, WPARAM, LPARAM) { return false; }

  // A child control with the dialog font.
  HWND addControl(const char* cls, const std::string& text, int id, int x, int y, int width, int height,
                  DWORD style, DWORD ex_style = 0, HFONT font = nullptr);
  // Draws `text` with the dialog's font (or `font`) in the rectangle.
  void drawText(HDC dc, const std::string& text, int left, int top, int right, int bottom,
                UINT format = DT_SINGLELINE | DT_VCENTER, HFONT font = nullptr);
  // Sets the done flag and destroys the window.
  void close();
  void finish() { done_ = true; }
  bool done() const { return done_; }

  HWND window_ = nullptr;
  w32::Font font_;        // Tahoma 14
  w32::Font font_small_;  // Tahoma 13
  RECT client_ = {};

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);
  bool done_ = false;
};

// A Tahoma font of that height and weight, as every dialog makes them.
w32::Font DialogFont(int height, int weight = 0);

// Window sizes centred on the primary screen (default position 100, 100).
struct DialogRect {
  int x, y, width, height;
};
DialogRect DlgSize(int x, int y, int width, int height);

}  // namespace kovra::agentwin

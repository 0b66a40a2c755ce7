// The About box: version, server and the ephemeral key's fingerprint.
#include <fmt/format.h>

#include "kovra-agent-windows/dialogs/dialog_frame.h"
#include "kovra-agent-windows/dialogs/dialogs.h"
#include "utils/logging/std_log.h"
#include "version/version.h"

namespace kovra::agentwin {
namespace {

// The kind holds a mutex and the open and registered flags, so it has to be one object that
// outlives each dialog. The function-local static gives every ShowAbout call the same one, and
// callers take it by reference because the mutex cannot be copied.
DialogKind& aboutKind() {
  static DialogKind kind{"KovraZevAboutDialog", "About Kovra Agent", 480, 290, false,
                         "Failed to register dialog class: {}\n", "Failed to create dialog: {}\n"};
  return kind;
}

class AboutDialog final : public Dialog {
 public:
  AboutDialog(std::string fingerprint, agent::AgentStatus status)
      : fingerprint_(std::move(fingerprint)), status_(std::move(status)) {}

 protected:
  void onCreate() override {
    const int w = client_.right;
    const int b = client_.bottom;
    // Centred horizontally: a client width of 460 gives x = (460 - 80) / 2 = 190.
    addControl("button", "OK", IDOK, (w - 80) / 2, b - 39, 80, 25, 0x50018000);
  }
  void onPaint(HDC dc, const RECT& client) override {
    const int w = client.right;
    // The icon is null until SetDialogIcon has supplied one; the box is then painted without it.
    // Zero width and height with DI_DEFAULTSIZE draw it at the system icon size.
    if (HICON icon = DialogIcon()) ::DrawIconEx(dc, 10, 10, icon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
    drawText(dc, "Kovra Agent", 0, 10, w - 7, 42, DT_SINGLELINE | DT_VCENTER | DT_CENTER, title_.get());
    drawText(dc, "Version:", 7, 50, 100, 70, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, fmt::format("{} ({})", version::Version(), version::BuildRevision()), 100, 50, w - 7, 70,
             DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, std::string(version::BuildDate()), 100, 70, w - 7, 90, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, "Server:", 7, 90, 100, 110, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, status_.Server, 100, 90, w - 7, 110, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, "Server Version:", 7, 110, 100, 130, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, status_.ServerVersion, 100, 110, w - 7, 130, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, "Ephemeral key:", 7, 130, 100, 150, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, fingerprint_, 100, 130, w - 7, 150, DT_SINGLELINE | DT_VCENTER, key_.get());
    drawText(dc, "Copyright:", 7, 170, 100, 190, DT_SINGLELINE | DT_VCENTER, text_.get());
    drawText(dc, "Copyright (c) Quendra. All rights reserved.", 100, 170, w - 7, 190, DT_SINGLELINE | DT_VCENTER,
             text_.get());
  }
  void onCommand(int id, int code) override {
    // Only a click (notification 0) on OK closes the box from here; other ids are ignored.
    if (code == 0 && id == IDOK) close();
  }

 private:
  std::string fingerprint_;
  agent::AgentStatus status_;
  // The fonts live as long as the dialog, so repeated paints reuse them instead of creating new
  // ones.
  w32::Font title_ = DialogFont(28, 500);
  w32::Font text_ = DialogFont(16);
  w32::Font key_ = DialogFont(14, 500);
};

}  // namespace

// Blocks in the nested loop until the box is closed. Run's result is dropped because there is
// nothing to return: if an About box is already open, the call simply comes back.
void ShowAbout(HINSTANCE instance, const std::string& key_fingerprint, const agent::AgentStatus& status) {
  AboutDialog dialog(key_fingerprint, status);
  (void)dialog.Run(instance, aboutKind());
}

}  // namespace kovra::agentwin

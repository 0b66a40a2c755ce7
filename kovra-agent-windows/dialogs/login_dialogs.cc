// The credentials and challenge dialogs of the login flow.
#include "kovra-agent-windows/dialog_model.h"
#include "kovra-agent-windows/dialogs/dialog_frame.h"
#include "kovra-agent-windows/dialogs/dialogs.h"
#include "kovra-agent-windows/w32/window.h"

namespace kovra::agentwin {
namespace {

// kFirstEdit and kEdit differ in one bit, 0x20000; kPasswordEdit is kEdit plus 0x20, and
// kDefaultButton is kButton plus 1. A change to the bits they share has to be made in each
// constant.
constexpr DWORD kFirstEdit = 0x50830080;
constexpr DWORD kEdit = 0x50810080;
constexpr DWORD kPasswordEdit = 0x508100A0;
constexpr DWORD kPasswordExStyle = 0x20;  // WS_EX_TRANSPARENT, as password fields get
constexpr DWORD kDefaultButton = 0x50018001;
constexpr DWORD kButton = 0x50018000;

// The function-local static is built on first use, so every credentials dialog hands the same
// object to Run.
DialogKind& credentialsKind() {
  static DialogKind kind{"KovraZevUserCredentialsDialog", "Kovra Login", 300, 180, true,
                         "Failed to register dialog class: {}\n", "Failed to create dialog: {}\n"};
  return kind;
}

DialogKind& mfaKind() {
  static DialogKind kind{"KovraZevMFADialog", "Kovra MFA", 300, 190, true, "Failed to register dialog class: {}\n",
                         "Failed to create dialog: {}\n"};
  return kind;
}

void wipe(std::string& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// The edit controls are read only when OK is pressed, and the trimmed texts then move into the
// members. valid turns true only on that path, so a caller has to test it before using the values.
class CredentialsDialog final : public Dialog {
 public:
  explicit CredentialsDialog(std::string server) : server_(std::move(server)) {}
  ~CredentialsDialog() override { wipe(password_); }

  bool valid = false;
  std::string username_value() const { return username_; }
  // Moves the password out and leaves password_ empty, so a second call returns an empty string.
  std::string TakePassword() { return std::exchange(password_, {}); }

 protected:
  void onCreate() override {
    // Positions are taken from the right and bottom edges of the client area. With w = 300 the
    // edits run from 85 to 85 + 208 = 293, OK from 129 to 209 and Cancel from 213 to 293, which
    // keeps a right margin of 7.
    const int w = client_.right;
    const int b = client_.bottom;
    username_edit_ = addControl("Edit", "", 100, 85, 50, w - 92, 20, kFirstEdit);
    password_edit_ = addControl("Edit", "", 101, 85, 80, w - 92, 20, kPasswordEdit, kPasswordExStyle);
    addControl("button", "OK", IDOK, w - 171, b - 32, 80, 25, kDefaultButton);
    addControl("button", "Cancel", IDCANCEL, w - 87, b - 32, 80, 25, kButton);
    ::SetFocus(username_edit_);
  }
  void onPaint(HDC dc, const RECT&) override {
    drawText(dc, "Server:", 7, 20, 100, 40);
    drawText(dc, server_, 85, 20, 293, 40);
    drawText(dc, "Username:", 7, 50, 100, 70);
    drawText(dc, "Password:", 7, 80, 100, 100);
  }
  void onCommand(int id, int code) override {
    // A button click arrives with code 0 (BN_CLICKED). The edit controls report text and focus
    // changes through the same handler with other codes, which must not be taken for a press.
    if (code != 0) return;
    if (id == IDOK) {
      std::string user = TrimSpace(w32::WindowText(username_edit_));
      std::string raw = w32::WindowText(password_edit_);
      std::string password = TrimSpace(raw);
      wipe(raw);
      // A field left empty, or holding only what TrimSpace removes, keeps the dialog open with
      // valid still false.
      if (user.empty() || password.empty()) {
        wipe(password);
        return;
      }
      // The values are stored before close(), because GetUserCredentials reads them from the
      // members after Run has returned.
      username_ = std::move(user);
      password_ = std::move(password);
      valid = true;
      close();
    } else if (id == IDCANCEL) {
      close();
    }
  }

 private:
  std::string server_;
  std::string username_;
  std::string password_;
  HWND username_edit_ = nullptr;
  HWND password_edit_ = nullptr;
};

class MfaDialog final : public Dialog {
 public:
  MfaDialog(std::string instruction, std::string challenge, bool echo)
      : instruction_(MfaInstructionText(instruction)), challenge_(MfaChallengeText(challenge)), echo_(echo) {}
  ~MfaDialog() override { wipe(answer_); }

  bool valid = false;
  std::string TakeAnswer() { return std::exchange(answer_, {}); }

 protected:
  void onCreate() override {
    const int w = client_.right;
    const int b = client_.bottom;
    // With echo the answer is typed in a plain edit and no extended style; without it the field
    // gets the same pair of password styles as the credentials dialog.
    answer_edit_ = addControl("Edit", "", 100, 85, 80, w - 92, 20, echo_ ? kEdit : kPasswordEdit,
                              echo_ ? 0 : kPasswordExStyle);
    addControl("button", "OK", IDOK, w - 171, b - 32, 80, 25, kDefaultButton);
    addControl("button", "Cancel", IDCANCEL, w - 87, b - 32, 80, 25, kButton);
    ::SetFocus(answer_edit_);
  }
  void onPaint(HDC dc, const RECT& client) override {
    // DT_WORDBREAK wraps a long instruction within the band from 20 to 70, so it stays above the
    // challenge label at 80.
    drawText(dc, instruction_, 7, 20, client.right - 7, 70, DT_WORDBREAK);
    drawText(dc, challenge_, 7, 80, 100, 100);
  }
  void onCommand(int id, int code) override {
    if (code != 0) return;
    if (id == IDOK) {
      std::string raw = w32::WindowText(answer_edit_);
      std::string answer = TrimSpace(raw);
      wipe(raw);
      if (answer.empty()) return;
      // As with the credentials, an accepted answer is kept in the member so that it can be taken
      // after the window has closed.
      answer_ = std::move(answer);
      valid = true;
      close();
    } else if (id == IDCANCEL) {
      close();
    }
  }

 private:
  std::string instruction_;
  std::string challenge_;
  bool echo_;
  std::string answer_;
  HWND answer_edit_ = nullptr;
};

}  // namespace

std::optional<UserCredentials> GetUserCredentials(HINSTANCE instance, const std::string& server) {
  CredentialsDialog dialog(server);
  // A false result from Run and a dialog ended without an accepted OK both give nullopt, so the
  // caller can't tell them apart.
  if (!dialog.Run(instance, credentialsKind()) || !dialog.valid) return std::nullopt;
  return UserCredentials{dialog.username_value(), dialog.TakePassword()};
}

std::optional<MFAResponse> GetMFAAnswer(HINSTANCE instance, const std::string& instruction,
                                        const std::string& challenge, bool echo) {
  MfaDialog dialog(instruction, challenge, echo);
  if (!dialog.Run(instance, mfaKind()) || !dialog.valid) return std::nullopt;
  return MFAResponse{dialog.TakeAnswer()};
}

}  // namespace kovra::agentwin

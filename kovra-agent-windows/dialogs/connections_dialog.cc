// The connections dialog: role, target and client, and Connect.
#include "kovra-agent-windows/dialog_model.h"
#include "kovra-agent-windows/dialogs/dialog_frame.h"
#include "kovra-agent-windows/dialogs/dialogs.h"
#include "kovra-agent-windows/w32/text.h"
#include "kovra-agent-windows/w32/window.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {
namespace {

constexpr DWORD kCombo = 0x50A30002;
// These ids arrive in onCommand together with IDOK (1) and IDCANCEL (2), so they must stay
// distinct from both.
constexpr int kRoleId = 100;
constexpr int kTargetId = 101;
constexpr int kClientId = 102;
constexpr int kConnectId = 103;

DialogKind& connectionsKind() {
  static DialogKind kind{"KovraZevConnectionSettingsDialog", "Kovra Connections", 300, 240, true,
                         "Failed to register dialog class: {}\n", "Failed to create dialog: {}\n"};
  return kind;
}

// Replaces the whole content and selection of a combo box. CB_SETCURSEL sends no CBN_SELCHANGE, so
// refilling from within the change handler does not trigger it again.
void fill(HWND combo, const ComboList& list) {
  ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  for (const auto& entry : list.entries) {
    // An entry that cannot be converted is added as an empty string rather than skipped, which
    // keeps later positions in step with list.selected.
    auto wide = w32::ToUtf16(entry);
    ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide ? wide->c_str() : L""));
  }
  ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(list.selected), 0);
}

// A failed read is logged and counts as no choice, the same as "-".
std::string choice(HWND combo) {
  auto text = w32::GetComboBoxSelectedItemValue(combo);
  if (!text) {
    stdlog::Printf("Failed to read selection: {}\n", text.error().Message());
    return "";
  }
  return ChoiceFromEntry(*text);
}

// The result field is the dialog's state: remember() copies the role and target boxes into it, and
// refill() rebuilds all three boxes from it.
class ConnectionsDialog final : public Dialog {
 public:
  ConnectionsDialog(std::string username, std::string server, const std::vector<agent::RoleInfo>& roles,
                    const std::vector<agent::HostInfo>& targets, const std::vector<std::string>& clients,
                    std::string role, std::string target)
      : username_(std::move(username)), server_(std::move(server)), roles_(roles), targets_(targets),
        clients_(clients) {
    // Seeds the state so that the first refill() selects the caller's role and target. Client
    // stays empty, which selects the first client.
    result.Role = std::move(role);
    result.Target = std::move(target);
  }

  ConnectionSettings result;

 protected:
  void onCreate() override {
    const int w = client_.right;
    const int b = client_.bottom;
    role_ = addControl("COMBOBOX", "", kRoleId, 85, 80, w - 92, 200, kCombo);
    target_ = addControl("COMBOBOX", "", kTargetId, 85, 110, w - 92, 200, kCombo);
    // Ends at 85 + (w - 176) = w - 91, four pixels left of the Connect button at w - 87.
    client_list_ = addControl("COMBOBOX", "", kClientId, 85, 140, w - 176, 200, kCombo);
    addControl("button", "Connect", kConnectId, w - 87, 140, 80, 25, 0x50018000);
    addControl("button", "OK", IDOK, w - 171, b - 32, 80, 25, 0x50018001);
    addControl("button", "Cancel", IDCANCEL, w - 87, b - 32, 80, 25, 0x50018000);
    // Needs all three combo boxes to exist, so it follows their creation.
    refill();
    ::SetFocus(role_);
  }
  void onPaint(HDC dc, const RECT& client) override {
    const int w = client.right;
    drawText(dc, "Username:", 7, 20, 85, 40);
    drawText(dc, username_, 85, 20, w - 7, 40);
    drawText(dc, "Server:", 7, 50, 85, 70);
    drawText(dc, server_, 85, 50, w - 7, 70);
    drawText(dc, "Role:", 7, 80, 85, 100);
    drawText(dc, "Target:", 7, 110, 85, 130);
    drawText(dc, "Client:", 7, 140, 85, 160);
  }
  void onCommand(int id, int code) override {
    if (code == CBN_SELCHANGE && (id == kRoleId || id == kTargetId)) {
      // Has to precede refill(), which would otherwise restore the old selection. If the new role
      // does not grant the current target, the rebuilt target list falls back to "-", and the next
      // remember() stores that as empty.
      remember();
      refill();
      return;
    }
    // Past this point only button clicks count; other combo box notifications are dropped.
    if (code != 0) return;
    if (id == IDOK) {
      remember();
      // Only sets the done flag; Run destroys the window after its loop ends.
      finish();
    } else if (id == kConnectId) {
      remember();
      result.Client = choice(client_list_);
      // Connecting needs both a target and a client. If either is empty the dialog stays open and
      // Connect stays false.
      if (!result.Target.empty() && !result.Client.empty()) {
        result.Connect = true;
        close();
      }
    } else if (id == IDCANCEL) {
      close();
    }
  }

 private:
  void remember() {
    result.Role = choice(role_);
    result.Target = choice(target_);
  }
  void refill() {
    fill(role_, RoleList(roles_, result.Role));
    fill(target_, TargetList(targets_, result.Role, result.Target));
    fill(client_list_, ClientList(clients_, result.Client));
  }

  std::string username_;
  std::string server_;
  // The three lists are references, not copies: the caller's vectors must outlive Run, because
  // each refill() reads them again.
  const std::vector<agent::RoleInfo>& roles_;
  const std::vector<agent::HostInfo>& targets_;
  const std::vector<std::string>& clients_;
  HWND role_ = nullptr;
  HWND target_ = nullptr;
  HWND client_list_ = nullptr;
};

}  // namespace

std::optional<ConnectionSettings> GetConnectionSettings(HINSTANCE instance, const std::string& username,
                                                        const std::string& server,
                                                        const std::vector<agent::RoleInfo>& roles,
                                                        const agent::RoleInfo* selected_role,
                                                        const std::vector<agent::HostInfo>& targets,
                                                        const agent::TargetInfo* selected_target,
                                                        const std::vector<std::string>& clients) {
  // A null selection becomes "", which ends up on the "-" entry. The "user@host" form must match
  // what TargetList builds, or the target is not found.
  ConnectionsDialog dialog(username, server, roles, targets, clients, selected_role ? selected_role->name : "",
                           selected_target ? selected_target->user_name + "@" + selected_target->host_name : "");
  // No value means the window was not shown. Otherwise the result is returned however the dialog
  // was ended, and Connect tells whether a connection was asked for.
  if (!dialog.Run(instance, connectionsKind())) return std::nullopt;
  return dialog.result;
}

}  // namespace kovra::agentwin

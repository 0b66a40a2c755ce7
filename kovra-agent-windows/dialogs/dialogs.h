// The agent's five small windows, built in code from standard controls:
// credentials, multi-factor challenge, connections, settings and About. Each
// is a top-most window without owner that runs its own message loop on the UI
// thread and returns a plain result. Only one window of each kind is open at
// a time: a second call while one is open returns none at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "secsh/agent/agent.h"
#include "secsh/agent/messages.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::agentwin {

struct UserCredentials {
  std::string Username;
  std::string Password;  // secret: never logged
};

struct MFAResponse {
  std::string Answer;  // secret: never logged
};

struct ConnectionSettings {
  std::string Role;    // role name, empty for none
  std::string Target;  // "user@host", empty for none
  std::string Client;  // connect command name
  bool Connect = false;
};

std::optional<UserCredentials> GetUserCredentials(HINSTANCE instance, const std::string& server);
std::optional<MFAResponse> GetMFAAnswer(HINSTANCE instance, const std::string& instruction,
                                        const std::string& challenge, bool echo);
std::optional<ConnectionSettings> GetConnectionSettings(HINSTANCE instance, const std::string& username,
                                                        const std::string& server,
                                                        const std::vector<agent::RoleInfo>& roles,
                                                        const agent::RoleInfo* selected_role,
                                                        const std::vector<agent::HostInfo>& targets,
                                                        const agent::TargetInfo* selected_target,
                                                        const std::vector<std::string>& clients);
void SettingsDialog(HINSTANCE instance);
void ShowAbout(HINSTANCE instance, const std::string& key_fingerprint, const agent::AgentStatus& status);
// The system's certificate viewer for DER bytes, owned by `owner`.
void ViewCertificate(HWND owner, const std::vector<uint8_t>& der);

// The error box: no owner, caption "Kovra Agent Error", MB_ICONERROR |
// MB_SYSTEMMODAL.
void ShowError(const std::string& text);

// The tray icon, shown by the dialogs' classes and the About box.
void SetDialogIcon(HICON icon);
HICON DialogIcon();

}  // namespace kovra::agentwin

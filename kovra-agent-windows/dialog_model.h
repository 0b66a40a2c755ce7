// What the dialogs show and how they read it back, apart from the windows:
// the challenge texts, the server label, the probe status texts, the
// connections dialog's three lists and the endpoint the settings dialog
// stores. Pure functions, shared by the dialogs and their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "secsh/agent/agent.h"
#include "utils/httpsprobe/https_probe.h"

namespace kovra::agentwin {

// The endpoint that stands for "no server configured".
inline constexpr char kNoServerEndpoint[] = "kovra";

// True for an empty endpoint and for "kovra".
bool IsNoServer(std::string_view endpoint);

// The host (and port, when the URL names one) of a URL; the whole text when
// it does not parse as a URL with a host.
std::string ServerLabel(std::string_view url);

// The instruction trimmed, with "." appended unless it ends with one; the
// challenge trimmed, with ":" appended unless it ends with one.
std::string MfaInstructionText(std::string_view instruction);
std::string MfaChallengeText(std::string_view challenge);

// Surrounding white space removed.
std::string TrimSpace(std::string_view text);

// The settings dialog's line for a probe status: "" for none, "HTTPS
// connection OK", "HTTPS with untrusted certificate", "Plaintext connection",
// "Non-HTTP server reachable", "Connection error".
std::string ProbeStatusText(httpsprobe::HttpsProbeStatus status);

// One combo box's entries and the index to select.
struct ComboList {
  std::vector<std::string> entries;
  int selected = 0;
};
// "-" and the role names; selects the last entry equal to `role`, else "-".
ComboList RoleList(const std::vector<agent::RoleInfo>& roles, const std::string& role);
// "-" and "user@host" of every target account, only those granted by `role`
// when a role is given; selects the last entry equal to `target`, else "-".
ComboList TargetList(const std::vector<agent::HostInfo>& hosts, const std::string& role, const std::string& target);
// The client names; selects the last entry equal to `client`, else the first.
ComboList ClientList(const std::vector<std::string>& clients, const std::string& client);
// A list's selected text as a choice: "-" reads as none (empty).
std::string ChoiceFromEntry(std::string_view entry);

// The endpoint the settings dialog stores: "kovra" as it is; otherwise the URL
// with any scheme but "http" replaced by "https". A text that does not parse
// as a URL fails with the parser's error.
Result<std::string> EndpointToStore(std::string_view endpoint);

}  // namespace kovra::agentwin

// The agent's settings in the current user's registry key
// (HKEY_CURRENT_USER\SOFTWARE\Quendra\Kovra Agent) and its connect commands
// (the ConnectCommand subkey, which the agent only reads).
//
//   CaApiEndpoint     REG_SZ      the server's base URL
//   CaApiCertificate  REG_BINARY  DER of a pinned server certificate
//   CaApiProbeStatus  REG_DWORD   the probe status of the last accepted test
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-windows/connect_command.h"
#include "kovra-agent-windows/w32/owned.h"

namespace kovra::agentwin {

inline constexpr char kEndpointValue[] = "CaApiEndpoint";
inline constexpr char kCertificateValue[] = "CaApiCertificate";
inline constexpr char kProbeStatusValue[] = "CaApiProbeStatus";

// The stored endpoint; an error when it cannot be read (missing included).
Result<std::string> ReadStoredEndpoint();
// The stored certificate; none when missing or unreadable.
std::optional<std::vector<uint8_t>> ReadStoredCertificate();

// The agent's key, created when missing, with full access.
Result<w32::RegistryKey> OpenAgentKey();

// The connect commands of the ConnectCommand subkey: its REG_SZ values in
// enumeration order (empty or unreadable ones skipped), or the two defaults
// when there is none.
ConnectCommands GetConnectCommands();

}  // namespace kovra::agentwin

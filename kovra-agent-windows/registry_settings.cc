/*
 * Reads the agent's stored settings and connect commands from the current user's registry hive,
 * and opens the settings key for writing. The readers differ in what they report: the endpoint
 * passes its error on, the certificate turns an error into an absent value, and the connect
 * commands fall back to defaults.
 */
#include "kovra-agent-windows/registry_settings.h"

#include "kovra-agent-windows/putty_session.h"
#include "kovra-agent-windows/w32/registry.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {

Result<std::string> ReadStoredEndpoint() {
  return w32::RegGetValueString(HKEY_CURRENT_USER, kAgentKeyPath, kEndpointValue);
}

std::optional<std::vector<uint8_t>> ReadStoredCertificate() {
  auto der = w32::RegGetValueData(HKEY_CURRENT_USER, kAgentKeyPath, kCertificateValue);
  if (!der) return std::nullopt;
  return std::move(*der);
}

Result<w32::RegistryKey> OpenAgentKey() {
  return w32::RegCreateKeyEx(HKEY_CURRENT_USER, kAgentKeyPath, "", 0, KEY_ALL_ACCESS);
}

ConnectCommands GetConnectCommands() {
  ConnectCommands commands;
  if (auto key = w32::RegOpenKeyExW(HKEY_CURRENT_USER, kConnectCommandKeyPath, 0, KEY_ALL_ACCESS)) {
    for (DWORD index = 0;; ++index) {
      auto value = w32::RegEnumValueW(key->get(), index);
      if (!value) {
        stdlog::Printf("RegEnumValueW({}): {}\n", index + 1, value.error().Message());
        break;
      }
      // An empty name marks the end of the enumeration.
      if (value->name.empty()) break;
      if (value->type != REG_SZ) continue;
      auto text = w32::RegGetValueString(key->get(), "", value->name);
      if (!text || text->empty()) continue;
      // `names` keeps the enumeration order that `templates` need not keep. A name is added only
      // when its template was inserted, so the two hold the same entries.
      if (commands.templates.emplace(value->name, *text).second) commands.names.push_back(value->name);
    }
  }
  // Reached also when the subkey could not be opened, so the caller gets the defaults in that case
  // too.
  if (commands.templates.empty()) return DefaultConnectCommands();
  return commands;
}

}  // namespace kovra::agentwin

/*
 * Keeps PuTTY's saved sessions in the registry in step with a list of hosts and their target
 * accounts. A refresh first deletes the sessions that carry the agent's marker and lack PuTTY's
 * font value, then writes one key per account. The marker written by the populate step is what a
 * later clear looks for, so both must use the same value name. Failures on single sessions or
 * values are logged and the work goes on; failing to open or create the parent key is returned.
 */
#include "kovra-agent-windows/putty_sessions.h"

#include <string>

#include "kovra-agent-windows/putty_session.h"
#include "kovra-agent-windows/w32/registry.h"
#include "kovra-agent-windows/w32/system_error.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {
namespace {

// A failed write is only logged, so the caller goes on to the session's remaining values.
void setString(HKEY key, const char* name, const std::string& data) {
  if (auto st = w32::RegSetValueString(key, name, data); !st) {
    stdlog::Printf("RegSetValueString({},{}): {}\n", name, data, st.error().Message());
  }
}

void setNumber(HKEY key, const char* name, uint32_t data) {
  if (auto st = w32::RegSetValueDWord(key, name, data); !st) {
    stdlog::Printf("RegSetValueDWord({},{}): {}\n", name, data, st.error().Message());
  }
}

}  // namespace

Status ClearKovraSessionRegistry() {
  auto sessions = w32::RegOpenKeyExW(HKEY_CURRENT_USER, kPuttySessionsKeyPath, 0, KEY_ENUMERATE_SUB_KEYS);
  if (!sessions) return Fail(sessions.error());
  // Names are collected as copies, since the keys are deleted only after the loop.
  std::vector<std::string> marked;
  for (DWORD index = 0;; ++index) {
    auto name = w32::RegEnumKeyExW(sessions->get(), index);
    if (!name) {
      stdlog::Printf("RegEnumKeyExW({}): {}\n", index + 1, name.error().Message());
      break;
    }
    if (name->empty()) break;
    if (!w32::RegGetValueString(sessions->get(), *name, kManagedValue)) continue;
    auto font = w32::RegGetValueString(sessions->get(), *name, kPuttyFontValue);
    // Only a definite "not found" for the font value marks the session for removal. If the read
    // fails in another way, the user may have saved the session, so it is kept.
    if (!font && font.error().Is(w32::ErrFileNotFound())) marked.push_back(*name);
  }
  // Removed after the enumeration, whose indexes removal would shift. The
  // enumeration right sufficed to read; removal needs a key opened for it.
  if (!marked.empty()) {
    auto writable = w32::RegOpenKeyExW(HKEY_CURRENT_USER, kPuttySessionsKeyPath, 0, KEY_ALL_ACCESS);
    for (const auto& name : marked) {
      // When the second open failed, its error is logged once for each session that stays behind.
      Status st = writable ? w32::RegDeleteTreeW(writable->get(), name) : Status(std::unexpected(writable.error()));
      if (!st) stdlog::Printf("RegDeleteTreeW({}): {}\n", name, st.error().Message());
    }
  }
  return {};
}

Status PopulateKovraSessionRegistry(const std::vector<agent::HostInfo>& hosts) {
  // Returning here avoids creating PuTTY's sessions key when there is nothing to put in it.
  if (hosts.empty()) return {};
  auto sessions = w32::RegCreateKeyEx(HKEY_CURRENT_USER, kPuttySessionsKeyPath, "", 0, KEY_ALL_ACCESS);
  if (!sessions) {
    stdlog::Printf("RegCreateKeyEx({}): {}\n", kPuttySessionsKeyPath, sessions.error().Message());
    return Fail(sessions.error());
  }
  for (const auto& host : hosts) {
    for (const auto& account : host.targets) {
      const PuttySession session = SessionForTarget(account);
      // An existing key of this name is opened, not replaced. A session that the clear kept
      // because of its font value gets the five values below overwritten, while its other values
      // stay.
      auto key = w32::RegCreateKeyEx(sessions->get(), session.name, "", 0, KEY_ALL_ACCESS);
      if (!key) {
        stdlog::Printf("RegCreateKeyEx({}): {}\n", session.name, key.error().Message());
        continue;
      }
      setString(key->get(), kManagedValue, "true");
      setString(key->get(), "Protocol", "ssh");
      setString(key->get(), "Hostname", session.host_name);
      setNumber(key->get(), "PortNumber", session.port);
      setString(key->get(), "UserName", session.user_name);
      // Closing by hand passes the key on and lets a close error be logged.
      if (auto st = w32::RegCloseKey(std::move(*key)); !st) {
        stdlog::Printf("RegCloseKey: {}\n", st.error().Message());
      }
    }
  }
  return {};
}

Status InitKovraSessionRegistry(const std::vector<agent::HostInfo>& hosts) {
  // A failed clear does not stop the populate step.
  if (auto st = ClearKovraSessionRegistry(); !st && !st.error().Is(w32::ErrFileNotFound())) {
    stdlog::Printf("{}\n", st.error().Message());
  }
  return PopulateKovraSessionRegistry(hosts);
}

}  // namespace kovra::agentwin

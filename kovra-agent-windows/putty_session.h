// The PuTTY saved session the agent writes for one target account, and the
// registry paths of the agent's settings and of PuTTY's sessions.
//
//   PuttySession s = SessionForTarget({.host_name = "[fe80::1]:2222", .user_name = "admin"});
//   // s.name "admin@[fe80::1]:2222", s.host_name "fe80::1", s.port 2222
#pragma once

#include <cstdint>
#include <string>

#include "secsh/agent/agent.h"

namespace kovra::agentwin {

// Below HKEY_CURRENT_USER.
inline constexpr char kAgentKeyPath[] = "SOFTWARE\\Quendra\\Kovra Agent";
inline constexpr char kConnectCommandKeyPath[] = "SOFTWARE\\Quendra\\Kovra Agent\\ConnectCommand";
inline constexpr char kPuttySessionsKeyPath[] = "Software\\SimonTatham\\PuTTY\\Sessions";

// The marker value of a session the agent made, and PuTTY's own value whose
// presence shows that the user saved the session in PuTTY.
inline constexpr char kManagedValue[] = "KovraManaged";
inline constexpr char kPuttyFontValue[] = "Font";

struct PuttySession {
  std::string name;       // "user@host" exactly as the server gives the host
  std::string host_name;  // the host part (a relay prefix stays on it)
  uint32_t port = 22;     // the port part read with base prefixes; 22 without
  std::string user_name;
};

PuttySession SessionForTarget(const agent::TargetInfo& target);

}  // namespace kovra::agentwin

// The agent process's own protection and the SIDs that requests are checked
// against.
//
// SetProcessAcl replaces the process's DACL so that other users' processes
// cannot read or change its memory: everyone is denied thread creation,
// memory access, handle duplication, quota and information changes,
// suspension and DAC/owner changes (0x000C0BFA); the user is granted
// termination, session ID and query rights (0x00001405). The owner becomes
// the user.
#pragma once

#include "errors/error.h"
#include "kovra-agent-windows/w32/security.h"

namespace kovra::agentwin {

// The SIDs a request's file mapping owner must match. Both are looked up the
// same way (the process token's user), so they hold the same SID.
struct ProcessSids {
  w32::Sid user;
  w32::Sid default_sid;

  // True when `owner` is one of them; a null owner never is.
  bool Accepts(PSID owner) const;
};

// The user of this process's token, copied into memory of its own.
Result<w32::Sid> GetUserSid();

// Looks the SIDs up and protects the process. Each failure is logged with its
// step's text ("Failed to get SID for current user: ...", ...).
Result<ProcessSids> SetProcessAcl();

}  // namespace kovra::agentwin

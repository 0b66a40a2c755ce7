// PuTTY's saved sessions for the user's targets, under
// HKEY_CURRENT_USER\Software\SimonTatham\PuTTY\Sessions.
//
// A session the agent writes carries KovraManaged = "true". A refresh first
// removes the agent's sessions that nobody changed (PuTTY writes "Font" when
// the user saves a session, so a session holding it is the user's now), then
// writes one session per target account. Sessions the user made are never
// removed. Every failure is logged and skipped.
#pragma once

#include <vector>

#include "errors/error.h"
#include "secsh/agent/agent.h"

namespace kovra::agentwin {

// Removes the agent's unchanged sessions. The error of opening the sessions
// key (w32::ErrFileNotFound() when PuTTY never saved one) is returned.
Status ClearKovraSessionRegistry();
// Writes one session per target account (nothing without hosts).
Status PopulateKovraSessionRegistry(const std::vector<agent::HostInfo>& hosts);
// Clear (its error logged unless "File not found"), then populate.
Status InitKovraSessionRegistry(const std::vector<agent::HostInfo>& hosts);

}  // namespace kovra::agentwin

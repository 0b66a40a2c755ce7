// The copy-data branch of the agent window: one WM_COPYDATA request of the
// window-message agent protocol, checked, answered in the client's memory and
// released (pageant_message.h has the layout).
#pragma once

#include "kovra-agent-windows/pageant_message.h"
#include "kovra-agent-windows/process_security.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::agentwin {

// Checks the record's identifier, opens the named mapping, refuses one whose
// owner is not this user (a mapping without owner included), maps it, and
// lets `answer` turn the request into the reply written over it. Every step's
// failure is logged. Returns 1 when the reply was written, else 0.
LRESULT HandleCopyData(const COPYDATASTRUCT* record, const ProcessSids& sids, const AnswerFunction& answer);

}  // namespace kovra::agentwin

// The agent commands of the control tool: status, login with its challenge
// loop, logout, and the role, AWS role and target listings and selections.
// Each writes its own output and returns the process exit status.
#pragma once

#include <string>

#include "kovra-agent-ctl/agent_client.h"

namespace kovra::ctl {

int StatusCommand(AgentClient& agent, const std::string& socket_path);
// `user` is the name to log in as (already chosen by the caller).
int LoginCommand(AgentClient& agent, const std::string& user);
int LogoutCommand(AgentClient& agent);

int ListRoles(AgentClient& agent);
int ListAWSRoles(AgentClient& agent);
int ListTargets(AgentClient& agent);

// The -json forms of the listings and of the status (json_output.h). Nothing
// is written to standard output unless the whole listing arrived.
int ListRolesJson(AgentClient& agent);
int ListAWSRolesJson(AgentClient& agent);
int ListTargetsJson(AgentClient& agent);
int StatusJsonCommand(AgentClient& agent, const std::string& socket_path);

// ssh-config: OpenSSH client configuration for every target (ssh_config.h)
// on standard output; targets left out are named on standard error.
int SshConfigCommand(AgentClient& agent, const std::string& socket_path);

// `name` is the single argument after "set"; an empty optional unsets.
enum class Selection { kRole, kAWSRole, kTarget };
int SetCommand(AgentClient& agent, Selection what, const std::string& name);
int UnsetCommand(AgentClient& agent, Selection what);

// The name of the current operating-system user, from the password database.
Result<std::string> CurrentUserName();
// The current user's home directory from the password database; empty when
// the user cannot be looked up.
std::string CurrentUserHome();

}  // namespace kovra::ctl

// The ssh, sftp and scp commands: start the OpenSSH client of that name
// towards a target of the agent, selecting the target in the agent first and
// routing relay targets through the agent proxy with kovra-nc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::ctl {

class AgentClient;

// What to run for one launch, worked out from the user's arguments and the
// agent's target list.
struct LaunchPlan {
  // The client's arguments (without its own name), options in front.
  std::vector<std::string> args;
  // The listed target to select in the agent; empty when none matched and
  // the user's arguments go to the client unchanged.
  std::string select;
  // The target is reached through a relay, so the agent proxy is needed.
  bool needs_proxy = false;
};

// True for "ssh", "scp" and "sftp".
bool IsLauncherCommand(std::string_view command);

// Index of the target argument: the first one that holds "@", skipping the
// values of the client's options as the client itself does ("-J user@jump").
// Fails with "missing target".
Result<size_t> FindTargetArgument(std::string_view command, const std::vector<std::string>& args);

// Matches args[target_index] against the listed target texts (in the agent's
// order, the first that equals it wins; for scp and sftp the target may be
// followed by ":" and a path) and builds the plan: the
// target rewritten to user@host, "-p"/"-P" and the port first, then the
// ProxyCommand and HostName options for a relay, then the user's arguments.
// Fails with "target does not contain username".
Result<LaunchPlan> PlanLaunch(std::string_view command, const std::vector<std::string>& args,
                              size_t target_index, const std::vector<std::string>& targets);

// Runs `program` found through the search path with `args`, the tool's
// environment and standard streams, and waits for it. A start failure or an
// exit other than status 0 is an error ("exit status 255").
Status RunProgram(const std::string& program, const std::vector<std::string>& args);

// The whole command: asks the agent for its targets, selects the matched
// one, checks KOVRA_AGENT_PROXY for relay targets ("KOVRA_AGENT_PROXY is
// not defined") and runs the client. Fails with "unsupported command %s" for
// any command other than ssh, scp and sftp.
Status ExecuteCommand(AgentClient& agent, std::string_view command,
                      const std::vector<std::string>& args);

}  // namespace kovra::ctl

// The ssh-config command's output: OpenSSH client configuration with one
// Host block per target of the agent, so that plain ssh, scp, sftp and rsync
// reach the targets without the launcher.
//
// Every value written comes from the server, so each is checked against a
// strict character set before it becomes part of a directive: a target whose
// user, host, relay or port holds anything else is left out (and named in
// `refused`), never quoted into the file. Aliases are made from the host's
// name with every other character replaced, and are unique without regard to
// letter case (ssh compares host patterns that way).
//
// Each block reads:
//
//   Host web01
//     HostName 10.0.0.5
//     User alice
//     Port 2222
//     IdentityAgent /run/user/1000/kovra/agent.sock
//     ProxyCommand kovra-nc -x /run/user/1000/kovra/proxy.sock %h %p   (relay targets)
//   Match originalhost web01 exec "SSH_AUTH_SOCK=... kovra-agent-ctl target set alice@10.0.0.5:2222"
//
// The Match line selects the target in the agent while ssh reads its
// configuration, before it asks the agent for identities, as the launcher
// does before it starts ssh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-ctl/target_text.h"
#include "secsh/agent/messages.h"

namespace kovra::ctl {

struct SshConfigOptions {
  // The agent socket: IdentityAgent, and where the selecting command goes.
  std::string agent_socket;
  // The agent proxy socket for relay targets; empty when unknown, which
  // leaves relay targets out.
  std::string proxy_socket;
};

struct SshConfigOutput {
  std::string text;
  // One line per target left out: the target (quoted) and why.
  std::vector<std::string> refused;
};

// Fails only when a socket path cannot be written safely.
Result<SshConfigOutput> RenderSshConfig(const std::vector<agent::TargetHostEntry>& hosts,
                                        const SshConfigOptions& options);

}  // namespace kovra::ctl

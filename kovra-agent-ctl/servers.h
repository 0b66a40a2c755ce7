// Trusted server management: the "server" commands rewrite the trusted
// servers of the agent configuration file (probing and pinning a server's
// TLS certificate) and then ask the running agent to reload the file.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/x509.h"
#include "errors/error.h"
#include "kovra-agent-ctl/agent_client.h"
#include "kovra-agent-util/server_probe.h"

namespace kovra::ctl {

// Where the Y/N answer comes from (standard input in the tool).
using LineSource = agentutil::LineSource;

// "SHA1" and "SHA256" of the certificate's DER bytes, each byte as two
// upper-case hex digits followed by a blank.
std::map<std::string, std::string> ComputeCertificateFingerPrint(const crypto::Certificate& cert);

// The certificate summary the server commands print; "  no certificate"
// (without a line end) for none.
std::string ShowCertificateInfo(const std::optional<crypto::Certificate>& cert);

// The operations on the file at `path`. Each returns an error to print as
// it is.
Status ListServers(const std::string& path, const AgentStatus& status);
Status SelectServer(const std::string& path, const std::string& url);
Status RemoveServer(const std::string& path, const std::string& url);
Status AddServer(const std::string& path, const std::string& url, const std::string& pem);
// Probes `url` and, when the user answers Y to the question read through
// `answers`, pins the server. The end of the answers counts as N.
Status ProbeServer(const std::string& path, const std::string& url, const LineSource& answers);

// The whole "server" command; `args` are the arguments after "server".
// Returns the exit status.
int ServerCommand(AgentClient& agent, const std::vector<std::string>& args);

// True for the sub-commands ServerCommand knows (and for none at all).
bool IsServerSubcommand(const std::vector<std::string>& args);

}  // namespace kovra::ctl

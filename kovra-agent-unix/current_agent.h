// The daemon's process-wide agent state: the current agent, its request
// authorizer and the start-up parameters, read and replaced together under
// one lock (the current-agent lock), and initAgent, which builds them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authorizer/authorizer.h"
#include "errors/error.h"
#include "kovra-agent-unix/unix_socket.h"
#include "secsh/agent/agent.h"
#include "secsh/agent/clients/server_services.h"
#include "secsh/private_key.h"

namespace kovra::agentunix {

// Start-up parameters. The ephemeral key and the proxy listener are shared by
// every copy; the secret is never logged.
struct AgentParams {
  std::string url;
  std::optional<std::vector<uint8_t>> cert;  // DER of the pinned certificate
  std::string tls_cert;
  std::string tls_cert_data;
  std::string user_credentials;    // never set by this daemon
  std::string signer_credentials;  // never set by this daemon
  std::string sso_agent;           // never set by this daemon
  std::string id;
  std::string secret;
  std::shared_ptr<const secsh::PrivateKey> key;
  std::string config_file_name;
  std::shared_ptr<Fd> proxy_listener;
};

struct CurrentAgent {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<authorizer::Authorizer> authorizer;
  AgentParams params;
  std::shared_ptr<agent::clients::AgentRestClient> rest;  // the agent's REST client
};

// The agent proxy as initAgent and the logout handler see it. The proxy
// itself is built elsewhere; until a factory is installed there is none.
class AgentProxyHandle {
 public:
  virtual ~AgentProxyHandle() = default;
  // Takes the new REST client; closes every open tunnel.
  virtual void SetRestClient(std::shared_ptr<agent::clients::AgentRestClient> client) = 0;
  // Closes every open tunnel.
  virtual void CloseConnections() = 0;
};
using AgentProxyFactory = std::function<std::unique_ptr<AgentProxyHandle>(
    std::shared_ptr<Fd> listener, std::shared_ptr<agent::clients::AgentRestClient> client)>;
// Installs the factory that initAgent uses the first time it runs.
void SetAgentProxyFactory(AgentProxyFactory factory);

// Builds a new agent with its clients from `params` and makes it current.
// On failure nothing current changes; the error's line has been written to
// standard error.
Status InitAgent(const AgentParams& params);

// The current agent, authorizer and parameters, taken together.
CurrentAgent GetAgentAuthorizer();

}  // namespace kovra::agentunix

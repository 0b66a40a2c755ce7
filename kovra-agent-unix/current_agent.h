// The agent that serves requests, with its request authorizer and the
// start-up parameters it was built from, and how one is built from the
// parameters (the first steps of initAgent; the daemon makes it current).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authorizer/authorizer.h"
#include "errors/error.h"
#include "secsh/agent/agent.h"
#include "secsh/agent/clients/rest_client.h"
#include "secsh/private_key.h"

namespace kovra::agentunix {

class UnixListener;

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
  std::shared_ptr<UnixListener> proxy_listener;
};

struct CurrentAgent {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<authorizer::Authorizer> authorizer;
  AgentParams params;
};

// A new agent with its clients, not yet current.
struct BuiltAgent {
  CurrentAgent current;
  std::shared_ptr<agent::clients::AgentRestClient> rest;  // for the agent proxy
};

// Builds the HTTPS, OAuth, REST and CA clients, the agent and its authorizer
// from `params`. `logout_notify` is the agent's logout handler. A failure's
// line has been written to standard error.
Result<BuiltAgent> BuildAgent(const AgentParams& params, std::function<void()> logout_notify);

}  // namespace kovra::agentunix

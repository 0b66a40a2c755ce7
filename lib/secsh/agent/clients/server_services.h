// The agent's view of the server clients: the CA (authorizer Client) and the
// role and host stores (AgentRestClient) behind the agent core's CaService
// and DirectoryService interfaces. One set is built per agent, over one
// shared http::AgentHttpsClient and AgentOAUTHClient.
#pragma once

#include <memory>

#include "errors/error.h"
#include "secsh/agent/agent.h"
#include "secsh/agent/http/https_client.h"
#include "secsh/agent/clients/oauth_client.h"

namespace kovra::agent::clients {

class AgentRestClient;

struct ServerServices {
  std::shared_ptr<CaService> ca;
  std::shared_ptr<DirectoryService> directory;
  std::shared_ptr<AgentRestClient> rest;  // for the agent proxy
};

// The CA client for "<base URL>/api/authorizer/v1" over the redirect-following
// client, and the REST client over the HTTPS and OAuth clients.
Result<ServerServices> MakeServerServices(std::shared_ptr<http::AgentHttpsClient> https,
                                          std::shared_ptr<AgentOAUTHClient> oauth);

}  // namespace kovra::agent::clients

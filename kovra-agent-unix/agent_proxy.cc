#include "kovra-agent-unix/agent_proxy.h"

#include "utils/logging/std_log.h"

namespace kovra::agentunix {

AgentProxy::AgentProxy(std::shared_ptr<UnixListener> listener, std::shared_ptr<agent::clients::AgentRestClient> rest_client)
    : listener_(std::move(listener)), rest_client_(std::move(rest_client)) {}

AgentProxy::~AgentProxy() = default;

Status AgentProxy::Serve() {
  stdlog::Printf("Listening for proxy connections on {}\n", listener_->Path());
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) return std::unexpected(conn.error());
  }
}

void AgentProxy::SetRestClient(std::shared_ptr<agent::clients::AgentRestClient> rest_client) {
  std::lock_guard lock(mu_);
  rest_client_ = std::move(rest_client);
}

void AgentProxy::CloseConnections() {}

bool AgentProxy::Shutdown(std::chrono::steady_clock::time_point) {
  listener_->Close();
  return true;
}

}  // namespace kovra::agentunix

// The agent proxy: HTTP CONNECT on the daemon's proxy socket, each tunnel
// running through the server's SSH proxy.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "errors/error.h"
#include "kovra-agent-unix/unix_socket.h"
#include "secsh/agent/clients/rest_client.h"

namespace kovra::agentunix {

class AgentProxy {
 public:
  AgentProxy(std::shared_ptr<UnixListener> listener, std::shared_ptr<agent::clients::AgentRestClient> rest_client);
  ~AgentProxy();

  // Serves the proxy socket until the listener fails or is closed.
  Status Serve();
  // Closes every tunnel, then takes the new client.
  void SetRestClient(std::shared_ptr<agent::clients::AgentRestClient> rest_client);
  // Closes every tunnel.
  void CloseConnections();
  // Closes the listener and every connection; joins the proxy's threads
  // until `deadline`. True when all were joined.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<UnixListener> listener_;
  std::mutex mu_;  // the proxy lock
  std::shared_ptr<agent::clients::AgentRestClient> rest_client_;
};

}  // namespace kovra::agentunix

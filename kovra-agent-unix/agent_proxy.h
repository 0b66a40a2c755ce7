// The agent proxy: HTTP/1.x on the daemon's proxy socket, CONNECT only. Each
// accepted CONNECT opens a tunnel through the server's SSH proxy
// (NewProxyConnection), answers "<version> 200 OK" with nothing else, and
// from then on copies bytes both ways until either side ends, which closes
// both. A logout or a reload closes every tunnel and makes every CONNECT
// still being set up fail with "aborted".
//
// Threads: Serve accepts on the caller's thread; each client connection has
// a thread of its own while it speaks HTTP (tracked and joined). An open
// tunnel has no thread: both directions are copied asynchronously on the
// websocket I/O thread that already serves its websocket, with one buffer
// each way.
// Read time-outs: 5 s for a request's header, 10 s for the whole request,
// 10 s for an idle kept-alive connection; none once it is a tunnel.
//
// Lock order: the daemon's current-agent lock, then the proxy lock, then an
// operation's lock. No lock is held while a tunnel opens, closes or data is
// copied (the I/O thread takes the proxy lock when a tunnel ends).
//
// Ownership: the daemon owns the proxy; the proxy owns its open tunnels (by
// their ID) and the client connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-unix/thread_group.h"
#include "kovra-agent-unix/unix_socket.h"
#include "secsh/agent/clients/proxy_connection.h"
#include "secsh/agent/clients/rest_client.h"

namespace kovra::agentunix {

// How long a client may take: for a request's header, for the whole request,
// and between requests on a kept-alive connection.
struct ProxyTimeouts {
  std::chrono::milliseconds header{std::chrono::seconds(5)};
  std::chrono::milliseconds request{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(10)};
};

class AgentProxy {
 public:
  // NewAgentProxy: an empty tunnel map and operation list.
  AgentProxy(std::shared_ptr<UnixListener> listener, std::shared_ptr<agent::clients::AgentRestClient> rest_client);
  // Shuts down (waiting for every thread).
  ~AgentProxy();
  AgentProxy(const AgentProxy&) = delete;
  AgentProxy& operator=(const AgentProxy&) = delete;

  // Serves the proxy socket until the listener is closed (other accept
  // errors are retried after a pause).
  Status Serve();
  // Closes every tunnel, then takes the new client.
  void SetRestClient(std::shared_ptr<agent::clients::AgentRestClient> rest_client);
  // Closes every tunnel and aborts every CONNECT being set up.
  void CloseConnections();
  // Closes the listener, every tunnel and client connection, and waits for
  // the proxy's threads and tunnel copies until `deadline`. True when all
  // have ended.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  // Test seam: other time-outs, set before Serve.
  void SetTimeoutsForTesting(const ProxyTimeouts& timeouts) { timeouts_ = timeouts; }

 private:
  // A CONNECT between its start and its hand-over to the client.
  struct ConnectOperation {
    std::mutex m;
    bool aborted = false;
    void abort();
    bool IsAborted();
  };
  struct Client;
  class TunnelCopy;

  // Empties the tunnel map and aborts the operations; the caller closes the
  // tunnels it returns once the proxy lock is released.
  std::vector<std::shared_ptr<agent::clients::ProxyConnection>> takeConnectionsLocked();
  void tunnelCopyEnded(const std::shared_ptr<agent::clients::ProxyConnection>& tunnel);
  void addConnection(const std::shared_ptr<agent::clients::ProxyConnection>& tunnel);
  void removeConnection(const std::shared_ptr<agent::clients::ProxyConnection>& tunnel);
  void removeConnectOperation(const std::shared_ptr<ConnectOperation>& operation);

  void serveClient(std::shared_ptr<Client> client);
  // Answers one request; true when the connection stays an HTTP connection.
  bool agentProxyHandler(const std::shared_ptr<Client>& client, int version, bool connect, const std::string& target,
                         bool keep_alive);

  const std::shared_ptr<UnixListener> listener_;
  ProxyTimeouts timeouts_;

  std::mutex m_;  // the proxy lock: guards the four fields below
  std::shared_ptr<agent::clients::AgentRestClient> rest_client_;
  std::map<std::string, std::shared_ptr<agent::clients::ProxyConnection>> connections_;
  std::list<std::shared_ptr<ConnectOperation>> operations_;
  size_t copies_ = 0;  // tunnels being copied
  std::condition_variable copies_ended_;

  SocketSet sockets_;
  ThreadGroup threads_;
};

}  // namespace kovra::agentunix

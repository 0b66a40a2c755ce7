// kovra-agent-unix as one object: the socket folder, the current agent with
// its authorizer and parameters (under the current-agent lock), the agent
// proxy, the AWS credentials writer's slot, and every thread the daemon runs.
//
// Threading: a blocking thread per connection on both sockets (tracked,
// joined when done and at shutdown, never detached; at most
// ServeLimits::max_connections on the agent socket); besides them the signal
// watcher, the proxy's accept thread and, per tunnel, its copy, keepalive and
// websocket threads. The agent socket's accept loop runs on the thread that
// calls Serve (the main thread).
//
// Lock order: the current-agent lock, then the proxy's lock; no server call
// is made under either.
//
// Ownership: main owns the Daemon; each connection thread takes it by
// reference and ends before Serve returns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "errors/error.h"
#include "kovra-agent-unix/current_agent.h"
#include "kovra-agent-unix/thread_group.h"
#include "kovra-agent-unix/unix_socket.h"

namespace kovra::agentunix {

class AgentProxy;
// Keeps the AWS credentials file filled for the selected AWS role.
class AwsCredentialsWriter;

// Bounds of the agent socket's service.
struct ServeLimits {
  // Connections served at once; more are accepted and closed at once. Kept
  // below the descriptor limit (see Serve).
  size_t max_connections = 1000;
  // How long a request may take to arrive once its first byte has: a client
  // that stops inside a frame is answered "i/o timeout" and closed. Idle
  // connections between requests are not timed out.
  std::chrono::milliseconds frame_timeout = std::chrono::seconds(10);
  // The first pause after a failed accept (descriptors or memory ran out);
  // it doubles up to a second while accept keeps failing.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(50);
};

class Daemon {
 public:
  explicit Daemon(ServeLimits limits = {});
  // Shuts down what is still running (see Shutdown).
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The temporary socket folder that every way out removes, std::terminate
  // and a fatal log line included. Set once at start, before any other
  // thread runs.
  void SetSocketDirectory(std::string path);

  // Ignores SIGPIPE, blocks SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGCHLD in
  // every thread and starts the thread that waits for them: SIGINT, SIGTERM,
  // SIGHUP and SIGQUIT end the daemon with status 0 (at once while it is
  // still starting, through Serve's shutdown after), and the child command's
  // end (see WatchChild) with 0 or 1. Call before any other thread is
  // started.
  void StartSignalWatcher();
  // The child command to wait for; its end ends the daemon.
  void WatchChild(pid_t pid);

  // Builds a new agent with its clients from `params` and makes it current;
  // the first call also makes the agent proxy on `params.proxy_listener` and
  // starts serving it, later calls give the proxy the new REST client (which
  // closes every tunnel). On failure nothing current changes; the error's
  // line has been written to standard error.
  Status InitAgent(const AgentParams& params);
  // The current agent, authorizer and parameters, taken together.
  CurrentAgent GetAgentAuthorizer();
  // The REST client of the current agent (null before the first InitAgent).
  std::shared_ptr<agent::clients::AgentRestClient> CurrentRestClient();
  // The agent's logout handler: every tunnel of the proxy closes.
  void CloseProxyConnections();

  // The AWS credentials writer's slot (empty until one is installed).
  void SetAwsCredentialsWriter(std::shared_ptr<AwsCredentialsWriter> writer);
  std::shared_ptr<AwsCredentialsWriter> AwsWriter();

  // Serves the agent socket on the calling thread, one thread per
  // connection, until a stop is requested; then shuts down and returns the
  // exit status. Only peers running as the daemon's own user or as root are
  // served; others are closed at once.
  int Serve(std::shared_ptr<UnixListener> agent_listener);

  // Ends the daemon with `status` (the first request wins): wakes Serve, or
  // ends the process at once while the daemon is still starting.
  void RequestStop(int status);

  // Closes both sockets, every tunnel and connection, joins the threads
  // (waiting at most a short grace period for connections busy in a server
  // call), removes the socket folder and flushes the standard streams. When
  // a thread could not be joined the process ends here with `status`.
  // Returns `status`.
  int Shutdown(int status);

  // Removes the socket folder, flushes and ends the process with `status`
  // without waiting for any thread.
  [[noreturn]] void ExitNow(int status);

 private:
  void watchSignals();
  void serveProxy(std::shared_ptr<AgentProxy> proxy);
  void serveAgentConnection(Fd connection);
  // Whether an accepted connection may be served (peer and count).
  bool admit(const Fd& connection);

  const ServeLimits limits_;
  std::atomic<size_t> open_connections_{0};
  std::string socket_directory_;

  std::mutex mu_;  // the current-agent lock: guards the fields below
  CurrentAgent current_;
  std::shared_ptr<agent::clients::AgentRestClient> rest_;
  std::shared_ptr<AgentProxy> proxy_;
  std::shared_ptr<AwsCredentialsWriter> aws_writer_;

  std::mutex stop_mu_;  // guards the fields below
  bool serving_ = false;
  bool stopping_ = false;
  bool shut_down_ = false;
  std::optional<int> stop_status_;
  std::shared_ptr<UnixListener> agent_listener_;
  pid_t child_ = -1;
  bool watcher_running_ = false;

  std::thread signal_watcher_;
  ThreadGroup proxy_server_;      // the proxy's accept loop
  ThreadGroup agent_connections_;
  SocketSet agent_sockets_;
};

}  // namespace kovra::agentunix

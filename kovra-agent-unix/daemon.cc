#include "kovra-agent-unix/daemon.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "kovra-agent-unix/agent_proxy.h"
#include "kovra-agent-unix/agent_server.h"
#include "kovra-agent-unix/aws_credentials_writer.h"
#include "kovra-agent-unix/socket_directory.h"
#include "platform/errno_error.h"
#include "platform/process.h"
#include "platform/process_guard.h"
#include "utils/logging/logger.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {
namespace {

// How long a shutdown waits for connections that are busy in a server call.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// The longest pause between accepts that keep failing.
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);
// Descriptors kept for everything but agent connections (the proxy and its
// tunnels, files, the server clients).
constexpr size_t kReservedDescriptors = 64;

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

// The socket folder for the ways out that bypass the Daemon object: set once
// before any thread starts, read only by the handlers below.
const std::string* g_exit_directory = nullptr;

void removeExitDirectory() {
  if (g_exit_directory) RemoveSocketDirectory(*g_exit_directory);
}

[[noreturn]] void terminateHandler() {
  removeExitDirectory();
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Daemon::Daemon(ServeLimits limits) : limits_(limits) {}

Daemon::~Daemon() { Shutdown(0); }

void Daemon::SetSocketDirectory(std::string path) {
  socket_directory_ = std::move(path);
  g_exit_directory = &socket_directory_;
  std::set_terminate(terminateHandler);
  logging::SetFatalExitHook(removeExitDirectory);
}

// ---- signals and the child command -----------------------------------------

void Daemon::StartSignalWatcher() {
  // A peer that goes away mid-write is an error of that write, not the
  // daemon's end.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  {
    std::lock_guard lock(stop_mu_);
    watcher_running_ = true;
  }
  signal_watcher_ = std::thread([this] { watchSignals(); });
}

void Daemon::WatchChild(pid_t pid) {
  {
    std::lock_guard lock(stop_mu_);
    child_ = pid;
    if (!watcher_running_) return;
  }
  // The child may have ended before it was known here: look again.
  pthread_kill(signal_watcher_.native_handle(), SIGCHLD);
}

void Daemon::watchSignals() {
  const sigset_t set = watchedSignals();
  auto finish = [this] {
    std::lock_guard lock(stop_mu_);
    watcher_running_ = false;
  };
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    pid_t child = -1;
    {
      std::lock_guard lock(stop_mu_);
      if (stopping_) {
        watcher_running_ = false;
        return;
      }
      child = child_;
    }
    if (sig != SIGCHLD) {
      finish();
      RequestStop(0);
      return;
    }
    if (child <= 0) continue;
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      stdlog::Print("Command finished\n");
      finish();
      RequestStop(0);
      return;
    }
    std::string why;
    if (r != child) {
      why = platform::ErrnoError(errno).Message();
    } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
      why = platform::ExitStatusError(status).error().Message();
    } else {
      continue;  // stopped or continued: still running
    }
    stdlog::Printf("Command finished with error: {}\n", why);
    finish();
    RequestStop(1);
    return;
  }
}

// ---- the current agent -------------------------------------------------------

Status Daemon::InitAgent(const AgentParams& params) {
  // The agent is built without the lock: a slow construction never blocks
  // the requests of other connections.
  auto built = BuildAgent(params, [this] { CloseProxyConnections(); });
  if (!built) return std::unexpected(built.error());

  std::shared_ptr<AgentProxy> started;
  {
    std::lock_guard lock(mu_);
    if (proxy_) {
      proxy_->SetRestClient(built->rest);
    } else {
      proxy_ = std::make_shared<AgentProxy>(params.proxy_listener, built->rest);
      started = proxy_;
    }
    current_ = std::move(built->current);
    rest_ = std::move(built->rest);
  }
  if (started) proxy_server_.Spawn([this, started] { serveProxy(started); });
  return {};
}

void Daemon::serveProxy(std::shared_ptr<AgentProxy> proxy) {
  Status served = proxy->Serve();
  {
    std::lock_guard lock(stop_mu_);
    if (stopping_) return;
  }
  stdlog::Printf("Failed to serve on proxy: {}\n", served ? std::string("server closed") : served.error().Message());
}

CurrentAgent Daemon::GetAgentAuthorizer() {
  std::lock_guard lock(mu_);
  return current_;
}

std::shared_ptr<agent::clients::AgentRestClient> Daemon::CurrentRestClient() {
  std::lock_guard lock(mu_);
  return rest_;
}

void Daemon::CloseProxyConnections() {
  std::lock_guard lock(mu_);
  if (proxy_) proxy_->CloseConnections();
}

void Daemon::SetAwsCredentialsWriter(std::shared_ptr<AwsCredentialsWriter> writer) {
  std::lock_guard lock(mu_);
  aws_writer_ = std::move(writer);
}

std::shared_ptr<AwsCredentialsWriter> Daemon::AwsWriter() {
  std::lock_guard lock(mu_);
  return aws_writer_;
}

// ---- serving and the ways out ------------------------------------------------

int Daemon::Serve(std::shared_ptr<UnixListener> agent_listener) {
  {
    std::lock_guard lock(stop_mu_);
    agent_listener_ = agent_listener;
    serving_ = true;
    if (stop_status_) agent_listener->Close();
  }
  auto pause = limits_.accept_pause;
  bool failing = false;
  for (;;) {
    auto conn = agent_listener->Accept();
    if (!conn) {
      if (conn.error().Is(ErrListenerClosed())) break;
      // Out of descriptors or memory: the pending connection stays queued,
      // so wait (longer each time) instead of spinning on it.
      if (!failing) stdlog::Printf("accept error: {}\n", conn.error().Message());
      failing = true;
      if (agent_listener->WaitClosed(pause)) break;
      pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxAcceptPause);
      continue;
    }
    failing = false;
    pause = limits_.accept_pause;
    if (!admit(*conn)) continue;  // closed here
    auto fd = std::make_shared<Fd>(std::move(*conn));
    ++open_connections_;
    const bool started = agent_connections_.Spawn([this, fd] {
      serveAgentConnection(std::move(*fd));
      --open_connections_;
    });
    if (!started) {
      --open_connections_;
      stdlog::Print("Failed to start a connection thread: connection closed");
      fd->Reset();
      if (agent_listener->WaitClosed(limits_.accept_pause)) break;
    }
  }
  int status = 0;
  {
    std::lock_guard lock(stop_mu_);
    status = stop_status_.value_or(0);
  }
  return Shutdown(status);
}

bool Daemon::admit(const Fd& connection) {
  // Only the daemon's own user and root, as other agents do: the socket's
  // folder mode alone is not relied on.
  auto uid = platform::PeerUid(connection.get());
  if (!uid || (*uid != platform::EffectiveUid() && *uid != 0)) {
    stdlog::Printf("Refused connection from uid {}\n", uid ? std::to_string(*uid) : uid.error().Message());
    return false;
  }
  const size_t descriptors = platform::DescriptorLimit();
  const size_t cap = std::min(limits_.max_connections,
                              descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                                     : kReservedDescriptors);
  if (open_connections_.load() >= cap) {
    stdlog::Printf("Refused connection: {} connections open\n", open_connections_.load());
    return false;
  }
  return true;
}

void Daemon::serveAgentConnection(Fd connection) {
  // Each connection's context starts with the ephemeral key alone.
  agent::Context context;
  context.AddPrivateKey(GetAgentAuthorizer().params.key);
  const uint64_t id = agent_sockets_.Add(connection.get());
  AgentServer(*this, connection.get(), context, limits_.frame_timeout);
  agent_sockets_.Remove(id);
}

void Daemon::RequestStop(int status) {
  std::shared_ptr<UnixListener> listener;
  {
    std::lock_guard lock(stop_mu_);
    if (stop_status_ || stopping_) return;
    stop_status_ = status;
    if (!serving_) {
      // Still starting: nothing to wind down but the folder.
      stopping_ = true;
    } else {
      listener = agent_listener_;
    }
  }
  if (!listener) ExitNow(status);
  listener->Close();
}

int Daemon::Shutdown(int status) {
  std::shared_ptr<UnixListener> listener;
  bool watcher = false;
  {
    std::lock_guard lock(stop_mu_);
    if (shut_down_) return status;
    shut_down_ = true;
    stopping_ = true;
    listener = agent_listener_;
    watcher = watcher_running_;
  }
  if (listener) listener->Close();
  std::shared_ptr<AgentProxy> proxy;
  {
    std::lock_guard lock(mu_);
    proxy = proxy_;
  }
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  bool joined = true;
  if (proxy) joined = proxy->Shutdown(deadline);
  joined = proxy_server_.JoinAll(deadline) && joined;
  agent_sockets_.ShutdownAll();
  joined = agent_connections_.JoinAll(deadline) && joined;
  if (signal_watcher_.joinable()) {
    // The watcher sees `stopping_` and ends.
    if (watcher) pthread_kill(signal_watcher_.native_handle(), SIGTERM);
    signal_watcher_.join();
  }
  RemoveSocketDirectory(socket_directory_);
  std::fflush(stdout);
  std::fflush(stderr);
  // A connection still inside a server call cannot be woken; the process
  // ends without it.
  if (!joined) std::_Exit(status);
  return status;
}

void Daemon::ExitNow(int status) {
  static std::mutex exiting;
  exiting.lock();  // never released: the process ends under it
  RemoveSocketDirectory(socket_directory_);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kovra::agentunix

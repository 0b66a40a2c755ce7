#include "kovra-agent-unix/daemon.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kovra-agent-unix/agent_proxy.h"
#include "kovra-agent-unix/agent_server.h"
#include "kovra-agent-unix/aws_credentials_writer.h"
#include "kovra-agent-unix/socket_directory.h"
#include "platform/errno_error.h"
#include "platform/process.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {
namespace {

// How long a shutdown waits for connections that are busy in a server call.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

Daemon::Daemon() = default;

Daemon::~Daemon() { Shutdown(0); }

void Daemon::SetSocketDirectory(std::string path) { socket_directory_ = std::move(path); }

// ---- signals and the child command -----------------------------------------

void Daemon::StartSignalWatcher() {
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
  for (;;) {
    auto conn = agent_listener->Accept();
    if (!conn) {
      if (conn.error().Is(ErrListenerClosed())) break;
      stdlog::Printf("accept error: {}\n", conn.error().Message());
      // Out of descriptors or similar: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto fd = std::make_shared<Fd>(std::move(*conn));
    agent_connections_.Spawn([this, fd] { serveAgentConnection(std::move(*fd)); });
  }
  int status = 0;
  {
    std::lock_guard lock(stop_mu_);
    status = stop_status_.value_or(0);
  }
  return Shutdown(status);
}

void Daemon::serveAgentConnection(Fd connection) {
  // Each connection's context starts with the ephemeral key alone.
  agent::Context context;
  context.AddPrivateKey(GetAgentAuthorizer().params.key);
  const uint64_t id = agent_sockets_.Add(connection.get());
  AgentServer(*this, connection.get(), context);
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

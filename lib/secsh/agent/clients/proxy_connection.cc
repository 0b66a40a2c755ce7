/*
 * Opens a tunnel to a target through the server's SSH proxy and carries its bytes as binary
 * WebSocket messages. NewProxyConnection gets a bearer token, dials the forwarder, sends one
 * request and waits for the answer with the tunnel's id; after that the socket carries the
 * tunnel's data. One background thread posts the keepalives of the open tunnels, using that id and
 * a current token. It holds weak references, so the schedule does not keep a tunnel alive. The
 * blocking Read and Write wait on their asynchronous counterparts.
 */
#include "secsh/agent/clients/proxy_connection.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "encoding/url_escape.h"
#include "secsh/marshal.h"
#include "utils/logging/std_log.h"

namespace kovra::agent::clients {

using http::AgentHttpsClient;
using http::DialWebSocket;
using http::HttpRequest;
using http::WebSocket;
using http::WebSocketDialOptions;
using http::WebSocketMessageType;

namespace {

constexpr int8_t kReqForward = 40;
constexpr int8_t kRespForward = 60;

// The first message on a new socket. The token travels in here, since the dial options carry none.
struct ReqForward {
  int8_t Type = kReqForward;
  std::string Host;
  std::string Token;
  static constexpr auto SecshFields() {
    return std::make_tuple(secsh::Field("Type", &ReqForward::Type), secsh::Field("Host", &ReqForward::Host),
                           secsh::Field("Token", &ReqForward::Token));
  }
};

// Type starts at 0, which is not kRespForward, so a default value cannot pass the type check.
struct RespForward {
  int8_t Type = 0;
  int8_t Status = 0;
  std::string ID;
  static constexpr auto SecshFields() {
    return std::make_tuple(secsh::Field("Type", &RespForward::Type), secsh::Field("Status", &RespForward::Status),
                           secsh::Field("ID", &RespForward::ID));
  }
};

// Read once for each tunnel when it is opened, so a change does not affect tunnels that are
// already open.
std::atomic<int64_t> keepAliveIntervalMs{30000};

// "ws" + the base URL without its leading "http".
std::string forwarderURL(const std::string& base) {
  const std::string rest = base.starts_with("http") ? base.substr(4) : base;
  return "ws" + rest + "/ssh-proxy/api/v1/ws/forwarder";
}

Result<std::unique_ptr<WebSocket>> newForwarderConnection(const AgentRestClient& rest) {
  WebSocketDialOptions options;
  options.url = forwarderURL(rest.GetBaseURL());
  // The dial does not go through the HTTPS client, so its user agent and root certificates have to
  // be handed over.
  options.user_agent = rest.HttpsClient()->GetUserAgent();
  options.roots = rest.HttpsClient()->RootCAs();
  options.handshake_timeout = std::chrono::seconds(5);
  return DialWebSocket(options);
}

Status sendReqForward(WebSocket& ws, std::string_view target, const std::string& token) {
  ReqForward request;
  request.Host = std::string(target);
  request.Token = token;
  auto bytes = secsh::Marshal(request);
  if (!bytes) return std::unexpected(bytes.error());
  return ws.WriteMessage(*bytes, WebSocketMessageType::kBinary);
}

Result<std::string> receiveRespForward(WebSocket& ws) {
  std::vector<uint8_t> message;
  auto type = ws.ReadMessage(message);
  if (!type) return std::unexpected(type.error());
  if (*type != WebSocketMessageType::kBinary) {
    return Fail(fmt::format("Received unexpected websocket message type {}", static_cast<int>(*type)));
  }
  RespForward answer;
  if (auto st = secsh::Unmarshal(message, answer); !st) return std::unexpected(st.error());
  if (answer.Type != kRespForward) {
    return Fail(fmt::format("Received unexpected message type {}", static_cast<int>(answer.Type)));
  }
  switch (answer.Status) {
    case 0:
      // The keepalive path is built from the id, so an answer without one is an error even when
      // its status is 0.
      if (answer.ID.empty()) return Fail("Bad response");
      return answer.ID;
    case 1:
      return Fail("Bad request");
    case 2:
      return Fail("Administratively prohibited");
    case 3:
      return Fail("Target unreachable");
    case 4:
      return Fail("Internal error");
    default:
      return Fail(fmt::format("Unknown error ({})", static_cast<int>(answer.Status)));
  }
}

}  // namespace

// Runs the keepalives of every tunnel on one thread: each tunnel's next one
// is due its interval after the last one ended (the first its interval after
// the opening). A keepalive is one short server call with the HTTP client's
// time-outs, so tunnels wait on each other's calls at most that long.
class KeepAliveScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  static KeepAliveScheduler& Get() {
    static KeepAliveScheduler scheduler;
    return scheduler;
  }

  // Starts the thread with the first tunnel. The notify wakes a thread that sleeps until a later
  // time, so a new tunnel that is due earlier is not missed.
  void Schedule(const std::shared_ptr<ProxyConnection>& conn) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(Clock::now() + conn->interval_, conn);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

  ~KeepAliveScheduler() {
    {
      // Set under the lock so that run() cannot miss it between its check and its wait. The join
      // then waits for a keepalive in progress to end.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto next = due_.begin()->first;
      if (Clock::now() < next) {
        // The wait releases the lock, so an earlier tunnel may be added or a stop requested
        // meanwhile. Going back to the top reads both again and also covers a spurious wake-up.
        cv_.wait_until(lock, next);
        continue;
      }
      std::shared_ptr<ProxyConnection> conn = due_.begin()->second.lock();
      due_.erase(due_.begin());
      // A tunnel whose last owner is gone, or that was closed, leaves the schedule here and is not
      // put back.
      if (!conn || conn->stopped_) continue;
      // Holding the lock during the server call would block Schedule, and with it the opening of
      // new tunnels.
      lock.unlock();
      conn->forwarderKeepAlive();
      const bool again = !conn->stopped_;
      const auto when = Clock::now() + conn->interval_;
      std::weak_ptr<ProxyConnection> weak = conn;
      // The last owner may be this thread: the tunnel ends here, unlocked.
      conn.reset();
      lock.lock();
      if (again) due_.emplace(when, std::move(weak));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::multimap<Clock::time_point, std::weak_ptr<ProxyConnection>> due_;
  std::thread thread_;
};

void SetForwarderKeepAliveIntervalForTesting(std::chrono::milliseconds interval) {
  keepAliveIntervalMs = interval.count();
}

Result<std::shared_ptr<ProxyConnection>> NewProxyConnection(std::shared_ptr<AgentRestClient> rest,
                                                            std::string_view target) {
  // The login and the token are checked before dialing, so a missing session costs no connection.
  if (auto status = rest->GetLoginStatus(); !status) return std::unexpected(status.error());
  auto token = rest->OAuthClient()->GetBearerToken();
  if (!token) return std::unexpected(token.error());
  auto ws = newForwarderConnection(*rest);
  if (!ws) return std::unexpected(ws.error());
  Status sent = sendReqForward(**ws, target, *token);
  // The answer is read only if the request went out. A send error and a refusal then share one
  // path that closes the socket.
  Result<std::string> id = sent ? receiveRespForward(**ws) : Result<std::string>(std::unexpected(sent.error()));
  if (!id) {
    (*ws)->Close();
    return std::unexpected(id.error());
  }
  // Shared ownership is needed from the start: reads and writes call shared_from_this(), and the
  // schedule keeps a weak pointer.
  std::shared_ptr<ProxyConnection> conn(new ProxyConnection(std::move(*id), std::move(*ws), std::move(rest),
                                                           std::chrono::milliseconds(keepAliveIntervalMs.load())));
  KeepAliveScheduler::Get().Schedule(conn);
  return conn;
}

ProxyConnection::ProxyConnection(std::string id, std::unique_ptr<WebSocket> ws, std::shared_ptr<AgentRestClient> rest,
                                 std::chrono::milliseconds interval)
    : id_(std::move(id)), ws_(std::move(ws)), rest_(std::move(rest)), interval_(interval) {}

ProxyConnection::~ProxyConnection() { Close(); }

// The handler refers to the promise on this stack, so the method must not return before the result
// is there. The lock admits one blocking read at a time and does not cover direct AsyncRead calls.
Result<size_t> ProxyConnection::Read(std::span<uint8_t> buffer) {
  std::lock_guard lock(read_mu_);
  std::promise<Result<size_t>> done;
  AsyncRead(buffer, [&](Result<size_t> n) { done.set_value(std::move(n)); });
  return done.get_future().get();
}

Result<size_t> ProxyConnection::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(write_mu_);
  std::promise<Result<size_t>> done;
  AsyncWrite(data, [&](Result<size_t> n) { done.set_value(std::move(n)); });
  return done.get_future().get();
}

void ProxyConnection::AsyncRead(std::span<uint8_t> buffer, std::function<void(Result<size_t>)> handler) {
  if (buffer.empty()) {
    // Posted so that the handler does not run on the caller's own stack.
    boost::asio::post(http::WebSocketIoContext(), [handler = std::move(handler)] { handler(size_t{0}); });
    return;
  }
  readFrom(buffer, 0, std::move(handler));
}

// One piece of the current message after the `filled` bytes already read.
void ProxyConnection::readFrom(std::span<uint8_t> buffer, size_t filled, std::function<void(Result<size_t>)> handler) {
  // The lambda keeps the tunnel alive during the read but holds only a view of the buffer, which
  // the caller must keep until the handler runs.
  ws_->AsyncReadSome(buffer.subspan(filled), [self = shared_from_this(), buffer, filled,
                                              handler = std::move(handler)](Result<http::WebSocketRead> part) mutable {
    if (!part) return handler(Fail("Read error", part.error()));
    if (part->type != WebSocketMessageType::kBinary) {
      return handler(Fail(fmt::format("Read error: unexpected message type {}", static_cast<int>(part->type))));
    }
    filled += part->bytes;
    // A read ends with its message or with a full buffer and does not join two messages. A 5000
    // byte message read into 4096 bytes gives 4096 and then 904. An empty message gives 0, so 0
    // does not mean the end of the tunnel.
    if (part->message_done || filled == buffer.size()) return handler(filled);
    self->readFrom(buffer, filled, std::move(handler));
  });
}

void ProxyConnection::AsyncWrite(std::span<const uint8_t> data, std::function<void(Result<size_t>)> handler) {
  ws_->AsyncWriteMessage(data, WebSocketMessageType::kBinary,
                         [self = shared_from_this(), size = data.size(), handler = std::move(handler)](Status st) {
                           if (!st) return handler(Fail("Write error", st.error()));
                           handler(size);
                         });
}

Status ProxyConnection::Close() {
  // The keepalive thread drops the tunnel once it sees this flag.
  stopped_ = true;
  return ws_->Close();
}

// Failures are only logged: the tunnel stays open and the scheduler tries again after the next
// interval.
void ProxyConnection::forwarderKeepAlive() {
  const AgentHttpsClient& https = *rest_->HttpsClient();
  HttpRequest request;
  request.method = "POST";
  // The id comes from the server and must stay one path segment, so a slash in it has to be
  // escaped.
  request.url = rest_->GetBaseURL() + "/ssh-proxy/api/v1/forwarder/" + encoding::PathEscape(id_) + "/keepalive";
  // Asked for anew each time, because a tunnel can outlive the access token it was opened with.
  auto token = rest_->OAuthClient()->GetBearerToken();
  if (!token) {
    stdlog::Printf("Error adding authorization to forwarder keepalive request: {}\n", token.error().Message());
    return;
  }
  request.headers.Set("Authorization", "Bearer " + *token);
  if (!https.GetUserAgent().empty()) request.headers.Set("User-Agent", https.GetUserAgent());
  auto response = https.HttpsClient().Do(request);
  if (!response) {
    stdlog::Printf("Error posting forwarder keepalive: {}\n", response.error().Message());
    return;
  }
  if (response->status != 200) {
    stdlog::Printf("Error posting forwarder keepalive: http status {}\n", response->status);
  }
}

}  // namespace kovra::agent::clients

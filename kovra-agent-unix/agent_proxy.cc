#include "kovra-agent-unix/agent_proxy.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include "platform/fd_io.h"
#include "platform/memory.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;
constexpr size_t kCopyBuffer = 32 * 1024;

using agent::clients::ProxyConnection;

// A blocking socket as Beast's synchronous parser reads it, every read
// bounded by the current deadline.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    const asio::mutable_buffer buf = beast::buffers_front(buffers);
    auto n = ReadSomeUntil(fd_, std::span(static_cast<uint8_t*>(buf.data()), buf.size()), deadline_);
    if (!n) {
      if (n.error().Is(ErrDeadlineExceeded())) {
        ec = beast::error::timeout;
      } else {
        ec = asio::error::connection_reset;
      }
      return 0;
    }
    if (*n == 0 && buf.size() > 0) ec = asio::error::eof;
    return *n;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

std::string versionText(int version) { return fmt::format("HTTP/{}.{}", version / 10, version % 10); }

std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// An error answer: the status, a plain-text body of `message` and a line
// feed (none when `message` is null), and the extra header lines.
std::string errorAnswer(int version, int status, std::string_view reason, const char* message,
                        std::string_view extra_headers = {}, bool close = false) {
  std::string body = message ? std::string(message) + "\n" : "";
  std::string out = fmt::format("{} {} {}\r\n", versionText(version >= 11 ? 11 : 10), status, reason);
  out += extra_headers;
  if (message) out += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out + body;
}

// The answer to a request the parser refused; the connection closes after it.
std::string refusalAnswer(int status, std::string_view reason, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
                     reason, body);
}

// Whether the request line ends in a well-formed version other than 1.x
// ("HTTP/2.0"), which is refused as unsupported rather than malformed.
bool isOtherHttpVersion(const beast::flat_buffer& buffer) {
  const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::string_view line = text.substr(0, text.find("\r\n"));
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
         version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) && version[5] != '1';
}

bool send(int fd, std::string_view text) {
  return platform::WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value();
}

}  // namespace

// One client connection: its socket, shared by the threads that use it; the
// socket leaves the proxy's set before it is closed.
struct AgentProxy::Client {
  Client(SocketSet& set, Fd socket) : sockets(set), fd(std::move(socket)), id(sockets.Add(fd.get())) {}
  ~Client() { sockets.Remove(id); }
  SocketSet& sockets;
  Fd fd;
  uint64_t id;
};

// Copies one tunnel both ways on the websocket I/O thread, at most one
// buffer each way: client to tunnel, and
// tunnel to client. Whichever direction ends first closes the tunnel and
// shuts the client's socket down, which ends the other. When both have
// ended the copy gives the socket back to the client (which closes it) and
// tells the proxy, after which it touches the proxy no more.
//
// Ownership: kept alive by its own pending operations; shares the client
// and the tunnel. All its methods run on the I/O thread.
class AgentProxy::TunnelCopy : public std::enable_shared_from_this<TunnelCopy> {
 public:
  TunnelCopy(AgentProxy& proxy, std::shared_ptr<Client> client, std::shared_ptr<ProxyConnection> tunnel)
      : proxy_(proxy),
        client_(std::move(client)),
        tunnel_(std::move(tunnel)),
        socket_(agent::http::WebSocketIoContext()) {}

  void Start() {
    boost::system::error_code ec;
    socket_.assign(asio::local::stream_protocol(), client_->fd.get(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
      stdlog::Printf("Failed to copy: {}\n", ec.message());
      running_ = 1;
      return endDirection();
    }
    readClient();
    readTunnel();
  }

 private:
  // Reads what the client has sent and passes it on. A busy tunnel keeps
  // its buffer and reads again at once; when nothing is waiting the buffer
  // goes back and the copy waits until the client sends something, so an
  // idle tunnel holds none.
  void readClient() {
    if (up_) {
      boost::system::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(up_.get(), kCopyBuffer), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return copyUp(ec, n);
      up_.reset();
    }
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->copyUp(ec, 0);
      self->up_.reset(new uint8_t[kCopyBuffer]);
      self->readClient();
    });
  }

  void copyUp(boost::system::error_code ec, size_t n) {
    if (ec) {
      if (ec != asio::error::eof) stdlog::Printf("Failed to copy: {}\n", ec.message());
      return endDirection();
    }
    tunnel_->AsyncWrite(std::span(up_.get(), n), [self = shared_from_this()](Result<size_t> wrote) {
      if (!wrote) {
        stdlog::Printf("Failed to copy: {}\n", wrote.error().Message());
        return self->endDirection();
      }
      self->readClient();
    });
  }

  void readTunnel() {
    if (!down_) down_.reset(new uint8_t[kCopyBuffer]);
    tunnel_->AsyncRead(std::span(down_.get(), kCopyBuffer), [self = shared_from_this()](Result<size_t> n) {
      if (!n) {
        stdlog::Printf("Failed to copy: {}\n", n.error().Message());
        return self->endDirection();
      }
      if (*n == 0) return self->readTunnel();  // an empty message
      asio::async_write(self->socket_, asio::buffer(self->down_.get(), *n),
                        [self](boost::system::error_code ec, size_t) {
                          if (ec) {
                            stdlog::Printf("Failed to copy: {}\n", ec.message());
                            return self->endDirection();
                          }
                          self->readTunnel();
                        });
    });
  }

  void endDirection() {
    if (!ended_) {
      ended_ = true;
      tunnel_->Close();
      ShutdownSocket(client_->fd.get());
    }
    if (--running_ > 0) return;
    // asio lets go of the descriptor without closing it; the client's
    // owner closes it once it has left the proxy's socket set.
    boost::system::error_code ec;
    socket_.release(ec);
    client_.reset();
    up_.reset();
    down_.reset();
    // The tunnel's last reference may be this one: it goes in a handler of
    // its own, outside the websocket operation that has just completed.
    std::shared_ptr<ProxyConnection> tunnel = tunnel_;
    asio::post(agent::http::WebSocketIoContext(), [tunnel = std::move(tunnel_)] {});
    proxy_.tunnelCopyEnded(tunnel);
  }

  AgentProxy& proxy_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<ProxyConnection> tunnel_;
  asio::local::stream_protocol::socket socket_;
  std::unique_ptr<uint8_t[]> up_;    // client to tunnel
  std::unique_ptr<uint8_t[]> down_;  // tunnel to client
  int running_ = 2;
  bool ended_ = false;
};

void AgentProxy::ConnectOperation::abort() {
  std::lock_guard lock(m);
  aborted = true;
}

bool AgentProxy::ConnectOperation::IsAborted() {
  std::lock_guard lock(m);
  return aborted;
}

AgentProxy::AgentProxy(std::shared_ptr<UnixListener> listener, std::shared_ptr<agent::clients::AgentRestClient> rest_client)
    : listener_(std::move(listener)), rest_client_(std::move(rest_client)) {}

AgentProxy::~AgentProxy() { Shutdown(Clock::time_point::max()); }

Status AgentProxy::Serve() {
  stdlog::Printf("Listening for proxy connections on {}\n", listener_->Path());
  // Running out of descriptors or memory passes: accept again after a pause
  // that grows from 5 ms to 1 s while the errors go on.
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (conn.error().Is(ErrListenerClosed())) return std::unexpected(conn.error());
      pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(5)),
                                                  std::chrono::seconds(1));
      stdlog::Printf("proxy: Accept error: {}; retrying in {}ms\n", conn.error().Message(), pause.count());
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    auto client = std::make_shared<Client>(sockets_, std::move(*conn));
    threads_.Spawn([this, client] { serveClient(client); });
  }
}

void AgentProxy::SetRestClient(std::shared_ptr<agent::clients::AgentRestClient> rest_client) {
  std::vector<std::shared_ptr<ProxyConnection>> tunnels;
  {
    std::lock_guard lock(m_);
    tunnels = takeConnectionsLocked();
    rest_client_ = std::move(rest_client);
  }
  for (auto& tunnel : tunnels) tunnel->Close();
}

void AgentProxy::CloseConnections() {
  std::vector<std::shared_ptr<ProxyConnection>> tunnels;
  {
    std::lock_guard lock(m_);
    tunnels = takeConnectionsLocked();
  }
  for (auto& tunnel : tunnels) tunnel->Close();
}

std::vector<std::shared_ptr<ProxyConnection>> AgentProxy::takeConnectionsLocked() {
  std::vector<std::shared_ptr<ProxyConnection>> tunnels;
  tunnels.reserve(connections_.size());
  for (auto& [id, tunnel] : connections_) tunnels.push_back(std::move(tunnel));
  connections_.clear();
  // Each operation takes itself out of the list.
  for (auto& operation : operations_) operation->abort();
  return tunnels;
}

void AgentProxy::addConnection(const std::shared_ptr<ProxyConnection>& tunnel) {
  std::lock_guard lock(m_);
  connections_[tunnel->ID()] = tunnel;
}

void AgentProxy::removeConnection(const std::shared_ptr<ProxyConnection>& tunnel) {
  std::lock_guard lock(m_);
  if (auto it = connections_.find(tunnel->ID()); it != connections_.end() && it->second == tunnel) {
    connections_.erase(it);
  }
}

void AgentProxy::tunnelCopyEnded(const std::shared_ptr<ProxyConnection>& tunnel) {
  {
    std::lock_guard lock(m_);
    if (auto it = connections_.find(tunnel->ID()); it != connections_.end() && it->second == tunnel) {
      connections_.erase(it);
    }
    --copies_;
    // Under the lock: once Shutdown sees no copies left, the proxy may be
    // destroyed, and this thread must not touch it after that.
    copies_ended_.notify_all();
  }
}

void AgentProxy::removeConnectOperation(const std::shared_ptr<ConnectOperation>& operation) {
  std::lock_guard lock(m_);
  operations_.remove(operation);
}

bool AgentProxy::Shutdown(Clock::time_point deadline) {
  listener_->Close();
  CloseConnections();
  sockets_.ShutdownAll();
  const bool joined = threads_.JoinAll(deadline);
  // A copy ends on the I/O thread soon after its tunnel and socket closed.
  std::unique_lock lock(m_);
  const auto none = [this] { return copies_ == 0; };
  const bool copied = deadline == Clock::time_point::max() ? (copies_ended_.wait(lock, none), true)
                                                           : copies_ended_.wait_until(lock, deadline, none);
  return joined && copied;
}

// ---- HTTP ----------------------------------------------------------------------

void AgentProxy::serveClient(std::shared_ptr<Client> client) {
  const int fd = client->fd.get();
  DeadlineSocket socket(fd);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // A kept-alive connection may sit idle; the request's clock starts with
    // its first byte.
    Clock::time_point start = Clock::now();
    if (!first && buffer.size() == 0) {
      socket.set_deadline(start + timeouts_.idle);
      beast::error_code ec;
      const size_t n = socket.read_some(buffer.prepare(512), ec);
      if (ec) return;
      buffer.commit(n);
      start = Clock::now();
    }
    first = false;

    http::request_parser<http::empty_body> header;
    header.header_limit(kHeaderLimit);
    beast::error_code ec;
    socket.set_deadline(start + timeouts_.header);
    http::read_header(socket, buffer, header, ec);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      send(fd, refusalAnswer(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large"));
      return;
    }
    if (ec == http::error::bad_target) {
      // Nothing names the target (or it cannot be one): the handler's answer.
      stdlog::Print("<PROXY_REQ_CONNECT: \n");
      send(fd, errorAnswer(11, 400, "Bad Request", "Bad Request", {}, true));
      stdlog::Print(">PROXY_RESP_CONNECT: Bad Request\n");
      return;
    }
    if (ec == http::error::bad_version && isOtherHttpVersion(buffer)) {
      send(fd, refusalAnswer(505, "HTTP Version Not Supported", "unsupported protocol version"));
      return;
    }
    if (ec == http::error::bad_method || ec == http::error::bad_version || ec == http::error::bad_field ||
        ec == http::error::bad_value || ec == http::error::bad_line_ending || ec == http::error::bad_content_length ||
        ec == http::error::bad_transfer_encoding || ec == http::error::bad_chunk ||
        ec == http::error::bad_obs_fold) {
      send(fd, refusalAnswer(400, "Bad Request", "400 Bad Request"));
      return;
    }
    if (ec) return;  // end of stream, time-out, reset

    const auto& request = header.get();
    if (request.version() / 10 != 1) {
      send(fd, refusalAnswer(505, "HTTP Version Not Supported", "unsupported protocol version"));
      return;
    }
    const bool connect = request.method() == http::verb::connect;
    const std::string target(request.target());
    const bool keep_alive = request.keep_alive();

    if (!connect) {
      // The rest of the request (its body) goes before the answer.
      http::request_parser<http::string_body> whole(std::move(header));
      whole.body_limit(kBodyLimit);
      socket.set_deadline(start + timeouts_.request);
      http::read(socket, buffer, whole, ec);
      if (ec) return;
    } else {
      // Bytes sent after the request but before the answer are not tunnel data.
      buffer.consume(buffer.size());
      buffer.shrink_to_fit();
    }
    if (!agentProxyHandler(client, request.version(), connect, target, keep_alive)) return;
  }
}

bool AgentProxy::agentProxyHandler(const std::shared_ptr<Client>& client, int version, bool connect,
                                   const std::string& target, bool keep_alive) {
  const int fd = client->fd.get();
  stdlog::Printf("<PROXY_REQ_CONNECT: {}\n", target);
  auto fail = [&](int status, std::string_view reason, const std::string& message) {
    stdlog::Printf(">PROXY_RESP_CONNECT: {}\n", message);
    return send(fd, errorAnswer(version, status, reason, message.c_str(), {}, !keep_alive)) && keep_alive;
  };
  if (!connect) {
    stdlog::Print(">PROXY_RESP_CONNECT: Method Not Allowed\n");
    return send(fd, errorAnswer(version, 405, "Method Not Allowed", nullptr, "Allow: CONNECT\r\n", !keep_alive)) &&
           keep_alive;
  }
  if (target.empty()) {
    stdlog::Print(">PROXY_RESP_CONNECT: Bad Request\n");
    return send(fd, errorAnswer(version, 400, "Bad Request", "Bad Request", {}, !keep_alive)) && keep_alive;
  }

  auto operation = std::make_shared<ConnectOperation>();
  std::shared_ptr<agent::clients::AgentRestClient> rest;
  {
    std::lock_guard lock(m_);
    rest = rest_client_;
    operations_.push_back(operation);
  }
  struct Unlist {
    AgentProxy* proxy;
    std::shared_ptr<ConnectOperation> operation;
    ~Unlist() { proxy->removeConnectOperation(operation); }
  } unlist{this, operation};

  if (!rest) {
    stdlog::Print(">PROXY_RESP_CONNECT: Service Unavailable\n");
    return send(fd, errorAnswer(version, 503, "Service Unavailable", "Service not available", {}, !keep_alive)) &&
           keep_alive;
  }
  auto opened = agent::clients::NewProxyConnection(rest, target);
  if (!opened) return fail(503, "Service Unavailable", opened.error().Message());
  std::shared_ptr<ProxyConnection> tunnel = std::move(*opened);
  addConnection(tunnel);

  auto drop = [&] {
    tunnel->Close();
    removeConnection(tunnel);
  };
  if (operation->IsAborted()) {
    drop();
    return fail(503, "Service Unavailable", "aborted");
  }
  // Handed over: from here on only the tunnel map holds it for a logout.
  removeConnectOperation(operation);

  if (!send(fd, versionText(version) + " 200 OK\r\n\r\n")) {
    drop();
    ShutdownSocket(fd);
    return false;
  }
  stdlog::Printf(">PROXY_RESP_CONNECT: connected to {}\n", target);

  // The I/O thread copies from here on; this thread is done with the client.
  {
    std::lock_guard lock(m_);
    ++copies_;
  }
  auto copy = std::make_shared<TunnelCopy>(*this, client, std::move(tunnel));
  asio::post(agent::http::WebSocketIoContext(), [copy] { copy->Start(); });
  // The set-up's scratch memory (HTTP calls, TLS handshake, certificates)
  // is free now; without this it stays resident between the tunnels'
  // long-lived buffers.
  platform::ReleaseFreeMemory();
  return false;
}

}  // namespace kovra::agentunix

#include "secsh/agent/http/websocket_tls.h"

#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "crypto/tls_client_context.h"
#include "secsh/agent/http/websocket_stream.h"

namespace kovra::agent::http::websocket_internal {
namespace {

namespace ssl = boost::asio::ssl;

struct TlsLayer {
  // The plain asio stream: Beast's ssl_stream would add a write-coalescing
  // buffer to every tunnel, and websocket frames go out whole anyway.
  using Stream = ssl::stream<beast::tcp_stream>;

  static asio::awaitable<void> Handshake(Stream& stream, const Endpoint& endpoint) {
    if (auto st = crypto::PrepareTlsClientConnection(stream.native_handle(), endpoint.host); !st) {
      throw std::runtime_error(st.error().Message());
    }
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
};

// The context of the last dial, reused while the roots stay the same: a
// context is costly to make and every tunnel of one server shares its roots.
Result<std::shared_ptr<crypto::TlsClientContext>> contextFor(const WebSocketDialOptions& options) {
  static std::mutex mu;
  static std::optional<std::vector<std::vector<uint8_t>>> roots;
  static std::shared_ptr<crypto::TlsClientContext> context;
  std::lock_guard lock(mu);
  if (context && roots == options.roots) return context;
  crypto::TlsPolicy policy;
  policy.roots = options.roots;
  auto made = crypto::TlsClientContext::New(policy);
  if (!made) return std::unexpected(made.error());
  roots = options.roots;
  context = *made;
  return context;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> DialTls(const Endpoint& endpoint, const WebSocketDialOptions& options) {
  auto context = contextFor(options);
  if (!context) return std::unexpected(context.error());
  // The asio context takes over one reference of the library context.
  ssl::context ssl_context((*context)->NewReference());
  auto socket = std::make_unique<StreamWebSocket<TlsLayer>>(ssl_context);
  if (auto st = socket->Open(endpoint, options.user_agent, options.handshake_timeout); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace kovra::agent::http::websocket_internal

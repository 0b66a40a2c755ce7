#include "secsh/agent/http/websocket_tls.h"

#include <boost/beast/ssl.hpp>

#include "crypto/tls_client_context.h"
#include "secsh/agent/http/websocket_stream.h"

namespace kovra::agent::websocket_internal {
namespace {

namespace ssl = boost::asio::ssl;

struct TlsLayer {
  using Stream = beast::ssl_stream<beast::tcp_stream>;

  static asio::awaitable<void> Handshake(Stream& stream, const Endpoint& endpoint) {
    if (auto st = crypto::PrepareTlsClientConnection(stream.native_handle(), endpoint.host); !st) {
      throw std::runtime_error(st.error().Message());
    }
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
};

}  // namespace

Result<std::unique_ptr<WebSocket>> DialTls(const Endpoint& endpoint, const WebSocketDialOptions& options) {
  crypto::TlsClientOptions tls;
  tls.roots = options.roots;
  auto context = crypto::TlsClientContext::New(tls);
  if (!context) return std::unexpected(context.error());
  // The asio context takes over one reference of the library context.
  ssl::context ssl_context((*context)->NewReference());
  auto socket = std::make_unique<StreamWebSocket<TlsLayer>>(ssl_context);
  if (auto st = socket->Open(endpoint, options.user_agent, options.handshake_timeout); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace kovra::agent::websocket_internal

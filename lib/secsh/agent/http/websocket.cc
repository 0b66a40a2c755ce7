/*
 * Opens client websockets and supplies the parts their streams share. DialWebSocket turns the URL
 * into an Endpoint, including the proxy choice, then hands wss to DialTls and opens ws itself over
 * a plain TCP stream. ResolveEndpoint and ConnectTcp are the network steps of an opening: look up
 * the proxy or the host, connect, and tunnel through the proxy if there is one. WebSocketIoContext
 * holds the process's one context and its thread, and ReadMessage builds whole messages from
 * ReadSome pieces.
 */
#include "secsh/agent/http/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/url/parse.hpp>

#include "secsh/agent/http/websocket_stream.h"
#include "secsh/agent/http/websocket_tls.h"

namespace kovra::agent::http {

Result<WebSocketMessageType> WebSocket::ReadMessage(std::vector<uint8_t>& out) {
  out.clear();
  constexpr size_t kChunk = 4096;
  for (;;) {
    const size_t have = out.size();
    // Grows by a full chunk, then shrinks to what arrived: after a 100-byte piece `out` holds 100
    // bytes and the next read lands behind them. An empty piece changes nothing and the loop goes
    // on.
    out.resize(have + kChunk);
    auto part = ReadSome(std::span<uint8_t>(out.data() + have, kChunk));
    if (!part) {
      // A message cut off by an error is dropped, so the caller never sees half of one.
      out.clear();
      return std::unexpected(part.error());
    }
    out.resize(have + part->bytes);
    if (part->message_done) return part->type;
  }
}

boost::asio::io_context& WebSocketIoContext() {
  namespace asio = boost::asio;
  // Members are built in this order, and the thread must stay last because it runs the context as
  // soon as it exists. The work guard keeps run() from returning while no operation is pending.
  struct Shared {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread{[this] { context.run(); }};
    ~Shared() {
      work.reset();
      // Stopping lets run() return even with operations outstanding; the join must follow before
      // the context is destroyed.
      context.stop();
      thread.join();
    }
  };
  static Shared shared;
  return shared.context;
}

namespace websocket_internal {

Result<asio::ip::tcp::resolver::results_type> ResolveEndpoint(const Endpoint& endpoint) {
  // With a proxy only the proxy's name is looked up here; the target's name travels in the CONNECT
  // request.
  const std::string& host = endpoint.proxy ? endpoint.proxy->host : endpoint.host;
  const std::string& port = endpoint.proxy ? endpoint.proxy->port : endpoint.port;
  // A synchronous lookup on the caller's thread: an asynchronous one would
  // start asio's resolver thread.
  asio::ip::tcp::resolver resolver(WebSocketIoContext());
  beast::error_code ec;
  auto addresses = resolver.resolve(host, port, ec);
  if (ec) return Fail(ec.message());
  return addresses;
}

// Failures leave as exceptions, from the awaited operations and from a refused tunnel alike.
asio::awaitable<void> ConnectTcp(beast::tcp_stream& tcp, const Endpoint& endpoint,
                                 asio::ip::tcp::resolver::results_type addresses) {
  co_await tcp.async_connect(addresses, asio::use_awaitable);
  if (!endpoint.proxy) co_return;

  // CONNECT through the proxy; its answer has no body.
  const std::string authority =
      (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host) + ":" + endpoint.port;
  // An IPv6 host gets brackets, so "::1" and "443" give "[::1]:443". Beast writes HTTP/1.1 as 11.
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  if (!endpoint.proxy->authorization.empty()) {
    request.set(http::field::proxy_authorization, endpoint.proxy->authorization);
  }
  co_await http::async_write(tcp, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Ends parsing at the header whatever length the answer announces; otherwise the parser would
  // expect a body.
  parser.skip(true);
  parser.header_limit(8192);
  co_await http::async_read_header(tcp, buffer, parser, asio::use_awaitable);
  const auto& answer = parser.get();
  if (answer.result_int() != 200) {
    throw std::runtime_error("proxy: " + std::to_string(answer.result_int()) + " " + std::string(answer.reason()));
  }
}

namespace {

// The layer StreamWebSocket uses for ws: nothing to negotiate, and errors keep their plain text.
struct PlainLayer {
  using Stream = beast::tcp_stream;
  static asio::awaitable<void> Handshake(Stream&, const Endpoint&) { co_return; }
  static std::string ErrorText(const Stream&, const beast::error_code& ec) { return ec.message(); }
};

Result<Endpoint> parseUrl(const WebSocketDialOptions& options) {
  auto url = boost::urls::parse_uri(options.url);
  if (!url || url->host_address().empty()) return Fail("malformed ws or wss URL");
  Endpoint endpoint;
  const std::string scheme(url->scheme());
  if (scheme == "wss") {
    endpoint.tls = true;
  } else if (scheme != "ws") {
    return Fail("malformed ws or wss URL");
  }
  endpoint.host = std::string(url->host_address());
  endpoint.port = url->has_port() ? std::string(url->port()) : (endpoint.tls ? "443" : "80");
  endpoint.host_header = std::string(url->encoded_host_and_port());
  endpoint.target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) endpoint.target += "?" + std::string(url->encoded_query());

  if (options.proxy_url) {
    // Reuses the environment's proxy parsing for an explicit proxy: the lookup answers HTTP_PROXY
    // with proxy_url and every other name with an empty string, and the target is a placeholder.
    auto proxy = ProxyForTarget("http", "proxy.invalid", "80", [&](const char* name) -> std::string {
      return std::string_view(name) == "HTTP_PROXY" ? *options.proxy_url : "";
    });
    if (!proxy) return std::unexpected(proxy.error());
    endpoint.proxy = *proxy;
  } else {
    auto proxy = ProxyForTarget(scheme, endpoint.host, endpoint.port);
    if (!proxy) return std::unexpected(proxy.error());
    endpoint.proxy = *proxy;
  }
  return endpoint;
}

}  // namespace
}  // namespace websocket_internal

Result<std::unique_ptr<WebSocket>> DialWebSocket(const WebSocketDialOptions& options) {
  using namespace websocket_internal;
  auto endpoint = parseUrl(options);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (endpoint->tls) return DialTls(*endpoint, options);
  auto socket = std::make_unique<StreamWebSocket<PlainLayer>>();
  if (auto st = socket->Open(*endpoint, options.user_agent, options.handshake_timeout); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace kovra::agent::http

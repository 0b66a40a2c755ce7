// Internal to the websocket transport: the Beast websocket over one
// next layer (plain TCP, or TLS over TCP), run on the process's one
// websocket I/O thread, with blocking calls for the callers. Included by
// websocket.cc and websocket_tls.cc only.
//
// Every operation on the stream runs on the I/O thread, so one read and one
// write may be under way at once as Beast allows (the read answers pings
// and coordinates its pongs with the write). All websockets share that
// thread: an idle tunnel costs its socket and buffers, not a thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "secsh/agent/http/environment_proxy.h"
#include "secsh/agent/http/websocket.h"

namespace kovra::agent::http::websocket_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;

// Where to connect and what to ask for.
struct Endpoint {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;
  std::string target;    // path and query
  std::string host_header;  // host[:port] as in the URL
  std::optional<ProxyServer> proxy;
};

inline Error StreamError(const char* what, const beast::error_code& ec) {
  return Error::Wrap(what, Error::New(ec.message()));
}

// The addresses of the endpoint (or of its proxy), resolved on the calling
// thread so that a slow name lookup never holds up the shared I/O thread.
Result<asio::ip::tcp::resolver::results_type> ResolveEndpoint(const Endpoint& endpoint);

// Opens TCP to the resolved addresses (the endpoint's or its proxy's, then
// CONNECT through the proxy).
asio::awaitable<void> ConnectTcp(beast::tcp_stream& tcp, const Endpoint& endpoint,
                                 asio::ip::tcp::resolver::results_type addresses);

// `Layer` provides:
//   using Stream = ...;   the next layer, built from the io_context and Args
//   static asio::awaitable<void> Handshake(Stream&, const Endpoint&);  // TLS, or nothing
//   static std::string ErrorText(const Stream&, const beast::error_code&);  // what an error of the stream says
template <class Layer>
class StreamWebSocket final : public WebSocket {
 public:
  using Stream = typename Layer::Stream;

  template <class... Args>
  explicit StreamWebSocket(Args&&... args) : ioc_(WebSocketIoContext()) {
    ws_.emplace(ioc_, std::forward<Args>(args)...);
  }

  // No operation is under way once the owner destroys it (every call
  // waits for its own); the stream goes on the I/O thread, which may still
  // hold its timer.
  ~StreamWebSocket() override {
    Close();
    if (ioc_.get_executor().running_in_this_thread()) {
      ws_.reset();
      return;
    }
    std::promise<void> done;
    asio::post(ioc_, [&] {
      ws_.reset();
      done.set_value();
    });
    done.get_future().get();
  }

  Status Open(const Endpoint& endpoint, const std::string& user_agent, std::chrono::milliseconds timeout) {
    auto addresses = ResolveEndpoint(endpoint);
    if (!addresses) return std::unexpected(addresses.error());
    std::promise<std::exception_ptr> done;
    asio::post(ioc_, [&] {
      asio::co_spawn(ioc_, open(endpoint, *addresses, user_agent, timeout),
                     [&](std::exception_ptr e) { done.set_value(e); });
    });
    std::exception_ptr e = done.get_future().get();
    if (!e) return {};
    if (timed_out_.load()) return Fail("websocket: i/o timeout");
    try {
      std::rethrow_exception(e);
    } catch (const beast::system_error& err) {
      if (err.code() == beast::error::timeout) return Fail("websocket: i/o timeout");
      if (err.code() == ws::error::upgrade_declined) return Fail("websocket: bad handshake");
      return Fail(Layer::ErrorText(ws_->next_layer(), err.code()));
    } catch (const std::exception& err) {
      return Fail(err.what());
    }
  }

  Result<WebSocketRead> ReadSome(std::span<uint8_t> out) override {
    std::lock_guard lock(read_mu_);
    std::promise<Result<WebSocketRead>> done;
    AsyncReadSome(out, [&](Result<WebSocketRead> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }

  Status WriteMessage(std::span<const uint8_t> data, WebSocketMessageType type) override {
    std::lock_guard lock(write_mu_);
    std::promise<Status> done;
    AsyncWriteMessage(data, type, [&](Status st) { done.set_value(std::move(st)); });
    return done.get_future().get();
  }

  void AsyncReadSome(std::span<uint8_t> out, std::function<void(Result<WebSocketRead>)> handler) override {
    asio::dispatch(ioc_, [this, out, handler = std::move(handler)]() mutable {
      ws_->async_read_some(asio::buffer(out.data(), out.size()),
                           [this, handler = std::move(handler)](beast::error_code ec, size_t n) {
                             if (ec) return handler(Fail(errorText(ec)));
                             WebSocketRead r;
                             r.bytes = n;
                             r.type = ws_->got_binary() ? WebSocketMessageType::kBinary : WebSocketMessageType::kText;
                             r.message_done = ws_->is_message_done();
                             handler(r);
                           });
    });
  }

  void AsyncWriteMessage(std::span<const uint8_t> data, WebSocketMessageType type,
                         std::function<void(Status)> handler) override {
    asio::dispatch(ioc_, [this, data, type, handler = std::move(handler)]() mutable {
      ws_->binary(type == WebSocketMessageType::kBinary);
      // Frames are masked through a buffer of the message's size, up to
      // one full TLS record: a tunnel that only ever sent a few bytes keeps
      // a few bytes, not a whole record's worth.
      ws_->write_buffer_bytes(std::clamp(data.size(), kMinWriteBuffer, kMaxWriteBuffer));
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [this, handler = std::move(handler)](beast::error_code ec, size_t) {
                         if (ec) return handler(Fail(errorText(ec)));
                         handler(Status{});
                       });
    });
  }

  // On the I/O thread (a handler closing its own websocket) the socket
  // closes at once; from any other thread the call waits for it.
  Status Close() override {
    if (closed_.exchange(true)) return {};
    auto close = [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
      return ec;
    };
    beast::error_code ec;
    if (ioc_.get_executor().running_in_this_thread()) {
      ec = close();
    } else {
      std::promise<beast::error_code> done;
      asio::post(ioc_, [&] { done.set_value(close()); });
      ec = done.get_future().get();
    }
    if (ec) return Fail(ec.message());
    return {};
  }

 private:
  std::string errorText(const beast::error_code& ec) const {
    if (closed_.load() && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
      return "use of closed network connection";
    }
    if (ec == ws::error::closed) return "websocket: close received";
    return Layer::ErrorText(ws_->next_layer(), ec);
  }

  asio::awaitable<void> open(const Endpoint& endpoint, asio::ip::tcp::resolver::results_type addresses,
                             std::string user_agent, std::chrono::milliseconds timeout) {
    auto& tcp = beast::get_lowest_layer(*ws_);
    tcp.expires_after(timeout);
    // The whole opening has one deadline, whatever layer waits at the time:
    // past it the socket closes under the step under way. The flag outlives
    // a late expiry that finds the opening done.
    auto opening = std::make_shared<bool>(true);
    struct Opened {
      std::shared_ptr<bool> opening;
      ~Opened() { *opening = false; }
    } opened{opening};
    asio::steady_timer deadline(ioc_, timeout);
    deadline.async_wait([this, opening](beast::error_code ec) {
      if (ec || !*opening) return;
      timed_out_ = true;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    });
    co_await ConnectTcp(tcp, endpoint, std::move(addresses));
    co_await Layer::Handshake(ws_->next_layer(), endpoint);
    ws_->set_option(ws::stream_base::decorator([user_agent](ws::request_type& req) {
      if (user_agent.empty()) {
        req.erase(http::field::user_agent);
      } else {
        req.set(http::field::user_agent, user_agent);
      }
    }));
    ws_->read_message_max(16u << 20);
    co_await ws_->async_handshake(endpoint.host_header, endpoint.target, asio::use_awaitable);
    tcp.expires_never();
  }

  // Outgoing frames are masked through a buffer of Beast's; at its 4 KiB a
  // 32 KiB message leaves as eight TLS records and eight sends, at 16 KiB
  // (one full TLS record) as two. 8 KiB streamed at about 0.6 of a plain
  // websocket client, 16 KiB at 1.0 or more. Beast takes no less than 8.
  static constexpr size_t kMinWriteBuffer = 8;
  static constexpr size_t kMaxWriteBuffer = 16 * 1024;

  asio::io_context& ioc_;
  std::atomic<bool> timed_out_{false};  // the opening's deadline passed
  std::optional<ws::stream<Stream>> ws_;
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace kovra::agent::http::websocket_internal

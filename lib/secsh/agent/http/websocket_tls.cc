#include "secsh/agent/http/websocket_tls.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "crypto/tls_client_connection.h"
#include "crypto/tls_client_context.h"
#include "secsh/agent/http/websocket_stream.h"

namespace kovra::agent::http::websocket_internal {
namespace {

// The one error of the TLS layer itself; its text is the stream's.
class TlsCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kovra.tls"; }
  std::string message(int) const override { return "tls failure"; }
};

const boost::system::error_category& tlsCategory() {
  static const TlsCategory category;
  return category;
}

// TLS over the websocket's TCP stream, as Beast's next layer. The library
// reads and writes the socket directly, without blocking, and each operation
// waits for the socket when it must; nothing is buffered here, so an idle
// tunnel holds no record buffer in either direction (asio's TLS stream keeps
// four of 17 KiB for the life of the connection). Runs on the websocket I/O
// thread only; one read and one write may be under way at once.
class TlsStream : private crypto::TlsTransport {
 private:
  // One step of the library, repeated whenever the socket is ready, until it
  // is done. An operation that ends without waiting completes through the
  // executor, never inside its initiating call.
  template <class Step>
  struct StepOp {
    TlsStream& stream;
    Step step;
    asio::mutable_buffer buffer;
    bool waited = false;
    bool ready = false;
    beast::error_code result;
    size_t bytes = 0;

    StepOp(TlsStream& s, Step st, asio::mutable_buffer b) : stream(s), step(std::move(st)), buffer(b) {}

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}) {
      if (ready) return self.complete(result, bytes);
      if (ec) return self.complete(ec, 0);
      stream.transport_error_ = {};
      Result<crypto::TlsStep> done = step(std::span(static_cast<uint8_t*>(buffer.data()), buffer.size()));
      if (done && done->wait != crypto::TlsWait::kNone) {
        waited = true;
        stream.tcp_.socket().async_wait(
            done->wait == crypto::TlsWait::kReadable ? asio::socket_base::wait_read : asio::socket_base::wait_write,
            std::move(self));
        return;
      }
      std::tie(result, bytes) = stream.stepOutcome(done);
      if (waited) return self.complete(result, bytes);
      ready = true;
      asio::post(std::move(self));
    }
  };

  template <class Step, class Token>
  auto asyncStep(Step step, asio::mutable_buffer buffer, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, size_t)>(
        StepOp<Step>(*this, std::move(step), buffer), token, tcp_);
  }

 public:
  // The names Beast's stream concept asks for.
  using executor_type = beast::tcp_stream::executor_type;  // NOLINT(readability-identifier-naming)
  using next_layer_type = beast::tcp_stream;               // NOLINT(readability-identifier-naming)

  TlsStream(asio::io_context& ioc, std::shared_ptr<crypto::TlsClientContext> context)
      : tcp_(ioc), context_(std::move(context)) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  beast::tcp_stream& next_layer() { return tcp_; }

  // After TCP is open: the handshake with `host`, checked against the
  // context's roots.
  asio::awaitable<void> Handshake(const std::string& host) {
    auto made = crypto::TlsClientConnection::New(*context_, host, *this);
    if (!made) throw std::runtime_error(made.error().Message());
    tls_ = std::move(*made);
    beast::error_code ec;
    tcp_.socket().non_blocking(true, ec);
    if (ec) throw beast::system_error(ec);
    co_await asyncStep([this](std::span<uint8_t>) { return tls_->Handshake(); }, asio::mutable_buffer(),
                       asio::use_awaitable);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {  // NOLINT(readability-identifier-naming)
    return asyncStep(
        [this](std::span<uint8_t> out) { return out.empty() ? Result<crypto::TlsStep>() : tls_->Read(out); },
        firstOf(buffers), std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {  // NOLINT(readability-identifier-naming)
    // A masked frame comes as its header and its payload: gathered, they
    // leave as one record rather than a tiny record for the header first.
    // The copy lives as long as this write and no longer.
    std::shared_ptr<std::vector<uint8_t>> gathered = gather(buffers);
    const asio::mutable_buffer data = gathered ? asio::mutable_buffer(gathered->data(), gathered->size())
                                               : firstOf(buffers);
    return asyncStep([this, gathered = std::move(gathered)](std::span<uint8_t> out) { return tls_->Write(out); },
                     data, std::forward<Token>(token));
  }

  // Sends the closing message when the socket takes it at once.
  void ShutdownNow() {
    if (tls_) tls_->ShutdownNow();
  }

  // The text of an error this stream completed with.
  std::string ErrorText(const beast::error_code& ec) const {
    if (ec.category() == tlsCategory() && failure_) return failure_->Message();
    return ec.message();
  }

 private:
  // The first bytes of a sequence: a TLS step takes one span.
  template <class Buffers>
  static asio::mutable_buffer firstOf(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer piece(*it);
      if (piece.size() > 0) return asio::mutable_buffer(const_cast<void*>(piece.data()), piece.size());
    }
    return {};
  }

  // The first bytes of a sequence of more than one piece, up to one full
  // record (a write step takes no more); null for a single piece.
  template <class Buffers>
  static std::shared_ptr<std::vector<uint8_t>> gather(const Buffers& buffers) {
    constexpr size_t kRecord = 16 * 1024;
    size_t pieces = 0;
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer piece(*it);
      pieces += piece.size() > 0;
      total += piece.size();
    }
    if (pieces < 2) return nullptr;
    auto out = std::make_shared<std::vector<uint8_t>>(std::min(total, kRecord));
    asio::buffer_copy(asio::buffer(*out), buffers);
    return out;
  }

  std::pair<beast::error_code, size_t> stepOutcome(const Result<crypto::TlsStep>& done) {
    if (!done) {
      if (transport_error_) return {transport_error_, 0};
      failure_ = done.error();
      return {beast::error_code(1, tlsCategory()), 0};
    }
    if (done->closed) return {asio::error::eof, 0};
    return {{}, done->bytes};
  }

  Outcome Receive(std::span<uint8_t> out, size_t& moved) override {
    beast::error_code ec;
    moved = tcp_.socket().read_some(asio::buffer(out.data(), out.size()), ec);
    return socketOutcome(ec);
  }

  Outcome Send(std::span<const uint8_t> data, size_t& moved) override {
    beast::error_code ec;
    moved = tcp_.socket().write_some(asio::buffer(data.data(), data.size()), ec);
    return socketOutcome(ec);
  }

  Outcome socketOutcome(const beast::error_code& ec) {
    if (!ec) return Outcome::kDone;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Outcome::kWouldBlock;
    if (ec == asio::error::eof) return Outcome::kEnd;
    transport_error_ = ec;
    return Outcome::kFailed;
  }

  beast::tcp_stream tcp_;
  std::shared_ptr<crypto::TlsClientContext> context_;
  std::unique_ptr<crypto::TlsClientConnection> tls_;
  beast::error_code transport_error_;  // of the step under way
  std::optional<Error> failure_;       // of the last step that failed in TLS
};

// Beast closes a websocket through this, found by argument lookup: the
// closing message if it goes out at once, then TCP's own teardown.
template <class TeardownHandler>
void async_teardown(beast::role_type role, TlsStream& stream,  // NOLINT(readability-identifier-naming)
                    TeardownHandler&& handler) {
  stream.ShutdownNow();
  ws::async_teardown(role, stream.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

struct TlsLayer {
  using Stream = TlsStream;

  static asio::awaitable<void> Handshake(Stream& stream, const Endpoint& endpoint) {
    co_await stream.Handshake(endpoint.host);
  }
  static std::string ErrorText(const Stream& stream, const beast::error_code& ec) { return stream.ErrorText(ec); }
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
  auto socket = std::make_unique<StreamWebSocket<TlsLayer>>(*context);
  if (auto st = socket->Open(endpoint, options.user_agent, options.handshake_timeout); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace kovra::agent::http::websocket_internal

// A client websocket (RFC 6455) that carries whole text or binary messages,
// over plain TCP (ws) or TLS (wss), optionally through an HTTP proxy.
//
//   WebSocketDialOptions options{.url = "wss://host:8443/path", .user_agent = "Kovra-SSH-Agent/31.0"};
//   auto ws = DialWebSocket(options);
//   (*ws)->WriteMessage(bytes, WebSocketMessageType::kBinary);
//   auto part = (*ws)->ReadSome(buffer);   // a piece of the next message
//
// Calls block the calling thread. One thread may read while another writes;
// Close may be called from any thread and wakes both with an error. Pings
// from the server are answered while a read is under way. The Async forms
// start the same operations without a waiting thread: their handler runs on
// the process's one websocket I/O thread (WebSocketIoContext), where callers
// may run their own asynchronous work beside the websockets.
//
// Ownership: the WebSocket owns its connection; every websocket shares the
// process's one I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kovra::agent::http {

enum class WebSocketMessageType {
  kText = 1,
  kBinary = 2,
};

// What one ReadSome delivered.
struct WebSocketRead {
  size_t bytes = 0;
  WebSocketMessageType type = WebSocketMessageType::kBinary;
  bool message_done = false;  // the last bytes of the message were delivered
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Reads a piece of the current message (or the first piece of the next
  // one) into `out`. A piece may be empty without the message being done.
  virtual Result<WebSocketRead> ReadSome(std::span<uint8_t> out) = 0;
  // Reads the next whole message into `out` (at most the stream's message
  // limit, 16 MiB); its type.
  Result<WebSocketMessageType> ReadMessage(std::vector<uint8_t>& out);
  // Sends `data` as one message.
  virtual Status WriteMessage(std::span<const uint8_t> data, WebSocketMessageType type) = 0;
  // Start ReadSome and WriteMessage; `handler` gets what they would return,
  // on the I/O thread. `out` and `data` must stay valid until then. At most
  // one read and one write at a time, blocking or not.
  virtual void AsyncReadSome(std::span<uint8_t> out, std::function<void(Result<WebSocketRead>)> handler) = 0;
  virtual void AsyncWriteMessage(std::span<const uint8_t> data, WebSocketMessageType type,
                                 std::function<void(Status)> handler) = 0;
  // Closes the network connection at once; no close message is sent.
  // Blocked and later reads and writes fail. Idempotent.
  virtual Status Close() = 0;
};

struct WebSocketDialOptions {
  std::string url;                // ws:// or wss://
  std::string user_agent;         // sent when not empty; no other extra header
  // Trust roots (DER) for wss; nullopt: the system's roots.
  std::optional<std::vector<std::vector<uint8_t>>> roots;
  // The whole opening: TCP connect, proxy, TLS and websocket handshakes.
  std::chrono::milliseconds handshake_timeout{5000};
  // An "http://host:port" proxy to use whatever the target; nullopt: the
  // environment's proxy rules decide.
  std::optional<std::string> proxy_url;
};

Result<std::unique_ptr<WebSocket>> DialWebSocket(const WebSocketDialOptions& options);

// The I/O context every websocket runs on, served by one thread of the
// process that starts on first use.
boost::asio::io_context& WebSocketIoContext();

}  // namespace kovra::agent::http

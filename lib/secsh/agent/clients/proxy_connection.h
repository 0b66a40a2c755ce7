// The forwarder tunnel: a byte stream to an SSH target through the server's
// SSH proxy, carried as binary websocket messages.
//
// Protocol (SSH wire encoding, one binary websocket message each; the
// websocket is "ws" + base URL without its leading "http" +
// "/ssh-proxy/api/v1/ws/forwarder"):
//
//   client  ReqForward   byte 40, string host ("host:port"), string token
//   server  RespForward  byte 60, byte status, string forwarder id
//
// Status 0 opens the tunnel (the id must not be empty); 1 "Bad request",
// 2 "Administratively prohibited", 3 "Target unreachable", 4 "Internal
// error", any other "Unknown error (%d)". Then every binary message in
// either direction is tunnel data. While the tunnel is open a keepalive POST
// to "/ssh-proxy/api/v1/forwarder/<id>/keepalive" with a fresh bearer token
// goes out 30 s after the opening, then 30 s after each keepalive ended.
//
// Threads: one reader and one writer at a time (Read and Write serialise
// themselves; AsyncRead and AsyncWrite leave that to the caller); Close from
// any thread, the I/O thread included, ends both, and the keepalive. The
// keepalives of every tunnel run on one scheduler thread of the process,
// each at its own time; the websockets share one I/O thread.
//
// Ownership: the ProxyConnection owns its websocket and shares the REST
// client; the keepalive scheduler holds it weakly, and only while a
// keepalive call is under way strongly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "secsh/agent/clients/rest_client.h"
#include "secsh/agent/http/websocket.h"

namespace kovra::agent::clients {

class ProxyConnection : public std::enable_shared_from_this<ProxyConnection> {
 public:
  ~ProxyConnection();
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  // The forwarder's identifier on the server.
  const std::string& ID() const { return id_; }

  // Copies as much of the current message as fits; a new message is read
  // only when the last one is used up. A binary message of zero bytes is a
  // read of zero bytes. Errors: "Read error: <cause>", "Read error:
  // unexpected message type %d".
  Result<size_t> Read(std::span<uint8_t> buffer);
  // Sends all of `data` as one binary message; "Write error: <cause>".
  Result<size_t> Write(std::span<const uint8_t> data);
  // Read and Write without a waiting thread: `handler` gets their result on
  // the websocket I/O thread (http::WebSocketIoContext). `buffer` and `data`
  // must stay valid until then; one read and one write at a time, blocking
  // or not. The connection stays alive while one is under way.
  void AsyncRead(std::span<uint8_t> buffer, std::function<void(Result<size_t>)> handler);
  void AsyncWrite(std::span<const uint8_t> data, std::function<void(Result<size_t>)> handler);
  // Stops the keepalive and closes the network connection at once; blocked
  // reads and writes fail. May be called more than once, from any thread.
  Status Close();

 private:
  friend Result<std::shared_ptr<ProxyConnection>> NewProxyConnection(std::shared_ptr<AgentRestClient>,
                                                                     std::string_view);
  friend class KeepAliveScheduler;
  ProxyConnection(std::string id, std::unique_ptr<http::WebSocket> ws, std::shared_ptr<AgentRestClient> rest,
                  std::chrono::milliseconds interval);
  void forwarderKeepAlive();
  void readFrom(std::span<uint8_t> buffer, size_t filled, std::function<void(Result<size_t>)> handler);

  const std::string id_;
  std::mutex read_mu_;   // readM
  std::mutex write_mu_;  // writeM
  std::unique_ptr<http::WebSocket> ws_;
  std::shared_ptr<AgentRestClient> rest_;
  const std::chrono::milliseconds interval_;  // between keepalives
  std::atomic<bool> stopped_{false};          // by Close: no further keepalive
};

// Opens a tunnel to `target` ("host:port", passed on as the proxy client
// wrote it): checks the login, takes a bearer token, dials the websocket,
// sends the forward request and waits for the answer.
Result<std::shared_ptr<ProxyConnection>> NewProxyConnection(std::shared_ptr<AgentRestClient> rest,
                                                            std::string_view target);

// Test seam: the keepalive period of tunnels opened from now on (30 s unless
// a test sets it).
void SetForwarderKeepAliveIntervalForTesting(std::chrono::milliseconds interval);

}  // namespace kovra::agent::clients

// The socket layer of the HTTP backend: one TCP connection with deadlines on
// every step (connect, write, read), over Winsock on Windows
// (tcp_connection_windows.cc) and POSIX sockets elsewhere
// (tcp_connection_posix.cc). Names under "localhost" reach the loopback
// addresses without a resolver.
//
//   auto tcp = TcpConnection::Dial("localhost", 443, Clock::now() + 30s);
//   if (!tcp) ...;                       // e.g. "Failed to connect to localhost port 443 after 0 ms: ..."
//   tcp->WriteAll(bytes, deadline);
//   Result<std::size_t> n = tcp->ReadSome(buffer, deadline);   // 0: the peer closed
//
// A layer that drives the socket by itself (a TLS library reading and
// writing through it) takes single steps that never wait, and waits with
// Wait between them.
//
// Ownership: a TcpConnection owns its socket and closes it when destroyed;
// it moves but does not copy. One thread uses a connection at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/error.h"

namespace kovra::agent::http {

class TcpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to each address of `host` in turn (an IPv6 literal comes
  // without brackets) until one answers or the deadline passes.
  static Result<TcpConnection> Dial(const std::string& host, uint16_t port, Clock::time_point deadline);

  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  // A deadline that passes fails the call with "timed out".
  Status WriteAll(std::span<const uint8_t> data, Clock::time_point deadline);
  // Reads what has arrived (waiting for at least one byte); 0 once the peer
  // has closed its side.
  Result<std::size_t> ReadSome(std::span<uint8_t> buffer, Clock::time_point deadline);
  // For a connection that sat idle: true when the peer closed it or sent
  // something nobody asked for, so it must not carry another request.
  bool IdleBroken() const;

  // One step that never waits: kDone moved at least one byte (`moved`);
  // kEnd (receiving only) means the peer closed its side; kFailed carries
  // its cause in LastFailure.
  enum class Step { kDone, kWouldBlock, kEnd, kFailed };
  Step TrySend(std::span<const uint8_t> data, std::size_t& moved);
  Step TryReceive(std::span<uint8_t> out, std::size_t& moved);
  // Whether the socket has something to receive (bytes or the peer's end)
  // right now.
  bool Readable() const;
  // Waits until the socket can receive (or send); false when the deadline
  // passed first.
  bool Wait(bool for_send, Clock::time_point deadline) const;
  // The cause of the last step that failed ("Recv failure: ...").
  const std::string& LastFailure() const { return last_failure_; }

 private:
  explicit TcpConnection(std::uintptr_t socket) : socket_(socket) {}
  void close();

  std::uintptr_t socket_;
  std::string last_failure_;
};

}  // namespace kovra::agent::http

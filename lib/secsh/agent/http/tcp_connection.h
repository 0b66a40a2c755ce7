// The socket layer of the Windows HTTP backend: one TCP connection over
// Winsock with deadlines on every step (connect, write, read). Names under
// "localhost" reach the loopback addresses without a resolver, as the Unix
// transport does.
//
//   auto tcp = TcpConnection::Dial("localhost", 443, Clock::now() + 30s);
//   if (!tcp) ...;                       // e.g. "Failed to connect to localhost port 443 after 0 ms: ..."
//   tcp->WriteAll(bytes, deadline);
//   Result<std::size_t> n = tcp->ReadSome(buffer, deadline);   // 0: the peer closed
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

 private:
  explicit TcpConnection(std::uintptr_t socket) : socket_(socket) {}
  void close();

  std::uintptr_t socket_;
};

}  // namespace kovra::agent::http

// The TLS layer of the HTTP backend where the crypto layer makes TLS (every
// build but Windows): a blocking client stream with deadlines over the
// crypto layer's stepped connection (crypto/tls_client_connection.h) on a
// TcpConnection. The same interface as the Schannel stream of the Windows
// build (schannel_tls.h); tls_stream.h picks one.
//
//   auto context = crypto::TlsClientContext::New(policy);     // once per policy
//   TlsHandshake report;
//   auto tls = CryptoTlsStream::Connect(std::move(*tcp), *context, "kovra.example.com", deadline, report);
//   if (!tls) ...;               // refused: nothing of the caller's was sent
//   (*tls)->Write(request, deadline);
//   (*tls)->Read(buffer, deadline);   // 0: the server closed
//
// The handshake verifies the server (chain and name) before Connect returns,
// so no byte of a request reaches a server that failed. Failures read as
// the Windows stream's: "SSL certificate problem: certificate has expired",
// "SSL: no alternative certificate subject name matches target host name
// 'host'", "SSL connection timeout".
//
// Memory: the stream keeps no buffer; the library's record buffers exist
// only while a record is under way.
//
// Ownership: the context is shared by every stream made under one policy; a
// CryptoTlsStream owns its TCP connection and TLS connection. One thread uses
// a stream at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "crypto/tls_client_connection.h"
#include "crypto/tls_client_context.h"
#include "errors/error.h"
#include "secsh/agent/http/http_backend.h"
#include "secsh/agent/http/tcp_connection.h"

namespace kovra::agent::http {

class CryptoTlsStream final : private crypto::TlsTransport {
 public:
  using Clock = TcpConnection::Clock;

  // Runs the handshake for `host` (a name, or an address without brackets)
  // and checks the server as the context's policy says. `report` receives
  // what the handshake showed: certificates and outcome once it completed,
  // the outcome alone when verification refused the server.
  static Result<std::unique_ptr<CryptoTlsStream>> Connect(TcpConnection tcp,
                                                          std::shared_ptr<const crypto::TlsClientContext> context,
                                                          const std::string& host, Clock::time_point deadline,
                                                          TlsHandshake& report);
  ~CryptoTlsStream() override;  // sends close_notify when the connection is still sound
  CryptoTlsStream(const CryptoTlsStream&) = delete;
  CryptoTlsStream& operator=(const CryptoTlsStream&) = delete;

  Status Write(std::span<const uint8_t> data, Clock::time_point deadline);
  // Reads decrypted bytes (waiting for at least one); 0 once the server sent
  // close_notify or closed the connection.
  Result<std::size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline);
  // For a connection that sat idle: true when it must not carry another
  // request. Handshake messages that arrived meanwhile (session tickets) are
  // taken in; anything else breaks it.
  bool IdleBroken();

 private:
  explicit CryptoTlsStream(TcpConnection tcp) : tcp_(std::move(tcp)) {}
  Outcome Receive(std::span<uint8_t> out, size_t& moved) override;
  Outcome Send(std::span<const uint8_t> data, size_t& moved) override;
  // The cause of a step that failed: the socket's own when it failed below.
  Error stepFailure(const Error& tls_error) const;

  TcpConnection tcp_;
  std::shared_ptr<const crypto::TlsClientContext> context_;
  std::unique_ptr<crypto::TlsClientConnection> tls_;
  bool transport_failed_ = false;
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace kovra::agent::http

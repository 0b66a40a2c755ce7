// The TLS layer of the Windows HTTP backend: a client TLS stream of the
// project's own over SSPI/Schannel on a TcpConnection.
//
//   auto config = SchannelConfig::New(policy);                 // once per policy
//   TlsHandshake report;
//   auto tls = SchannelTlsStream::Connect(std::move(*tcp), *config, "kovra.example.com", deadline, report);
//   if (!tls) ...;               // refused: nothing of the caller's was sent
//   (*tls)->Write(request, deadline);
//   (*tls)->Read(buffer, deadline);   // 0: the server closed
//
// Schannel is told to check nothing itself; Connect checks the server
// (ServerTrust, server_trust.h) after the handshake and before it returns, so
// no byte of a request can reach a server whose chain or name failed. It
// also holds the handshake to the policy's minimum version whatever the
// system allows, and refuses a peer whose first bytes are no TLS record at
// once instead of waiting for a time-out.
//
// Ownership: SchannelConfig (credentials and trust of one policy) is shared
// by the backend and every stream made under it; a SchannelTlsStream owns
// its TCP connection and security context. One thread uses a stream at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/tls_policy.h"
#include "errors/error.h"
#include "secsh/agent/http/http_backend.h"
#include "secsh/agent/http/server_trust.h"
#include "secsh/agent/http/tcp_connection.h"

namespace kovra::agent::http {

class SchannelConfig {
 public:
  // Fails when a root does not parse or the system refuses the credentials.
  static Result<std::shared_ptr<const SchannelConfig>> New(const crypto::TlsPolicy& policy);
  ~SchannelConfig();
  SchannelConfig(const SchannelConfig&) = delete;
  SchannelConfig& operator=(const SchannelConfig&) = delete;

  const crypto::TlsPolicy& Policy() const { return policy_; }
  const ServerTrust& Trust() const { return *trust_; }

 private:
  friend class SchannelTlsStream;
  struct Credentials;
  SchannelConfig(crypto::TlsPolicy policy, std::shared_ptr<const ServerTrust> trust,
                 std::unique_ptr<Credentials> credentials);

  crypto::TlsPolicy policy_;
  std::shared_ptr<const ServerTrust> trust_;
  std::unique_ptr<Credentials> credentials_;
};

class SchannelTlsStream {
 public:
  using Clock = TcpConnection::Clock;

  // Runs the handshake for `host` (a name, or an address without brackets)
  // and checks the server as the policy says. `report` receives what the
  // handshake showed: certificates and outcome once it completed and passed
  // (or, without verification, always once it completed).
  static Result<std::unique_ptr<SchannelTlsStream>> Connect(TcpConnection tcp,
                                                            std::shared_ptr<const SchannelConfig> config,
                                                            const std::string& host, Clock::time_point deadline,
                                                            TlsHandshake& report);
  ~SchannelTlsStream();  // sends close_notify when the connection is still sound
  SchannelTlsStream(const SchannelTlsStream&) = delete;
  SchannelTlsStream& operator=(const SchannelTlsStream&) = delete;

  Status Write(std::span<const uint8_t> data, Clock::time_point deadline);
  // Reads decrypted bytes (waiting for at least one); 0 once the server sent
  // close_notify or closed the connection.
  Result<std::size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline);
  // For a connection that sat idle: true when it must not carry another
  // request.
  bool IdleBroken() const;

 private:
  struct Context;
  SchannelTlsStream(TcpConnection tcp, std::shared_ptr<const SchannelConfig> config, std::string host);
  Status handshake(Clock::time_point deadline, bool first_flight);
  Status afterRenegotiation();

  TcpConnection tcp_;
  std::shared_ptr<const SchannelConfig> config_;
  std::string host_;
  std::unique_ptr<Context> context_;
  std::vector<uint8_t> received_;  // ciphertext not yet decrypted
  std::vector<uint8_t> plain_;     // decrypted, not yet read
  std::vector<uint8_t> leaf_;      // the server's certificate, DER
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace kovra::agent::http

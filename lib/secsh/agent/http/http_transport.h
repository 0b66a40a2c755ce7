// The HTTP/1.1 transport under AgentHttpsClient and the HTTPS probe: TLS
// settings, trust roots, a pool of kept-alive connections and the cookie
// engine. Safe for any number of threads; roots are set up before the first
// request.
//
// Connections: each pooled handle keeps its own kept-alive connections, and a
// request takes the handle used last, so requests one after another reuse one
// connection (one TLS handshake per server); concurrent requests open further
// connections, resuming the TLS session where the server allows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "secsh/agent/http/https_client.h"

namespace kovra::agent::http {

class AgentCookieJar;

// What a completed TLS handshake showed.
struct TlsHandshakeInfo {
  std::vector<std::vector<uint8_t>> raw_certs;  // DER, as the server sent them, leaf first
  int verified_chains = 0;                      // 1 when the chain was verified, else 0
};

struct HttpTransportOptions {
  bool verify_peer = true;
  // Offer only TLS 1.2 and later and the groups P-521, X25519, P-384, P-256.
  bool agent_tls_profile = true;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // TCP connect and TLS handshake
  std::chrono::milliseconds request_timeout{std::chrono::seconds(240)};  // zero: none
  // Keep connections and TLS sessions for later requests. Without reuse every
  // request (and redirect hop) makes a full handshake of its own.
  bool reuse_connections = true;
  // A longer response body fails the request.
  std::size_t max_body_bytes = kMaxResponseBodyBytes;
  // Tracks the server's cookies; may be null (the cookie engine still runs).
  std::shared_ptr<AgentCookieJar> jar;
  // Runs once after each completed TLS handshake, on the requesting thread.
  std::function<void(const TlsHandshakeInfo&)> certificate_hook;
};

class HttpTransport {
 public:
  static Result<std::shared_ptr<HttpTransport>> New(HttpTransportOptions options);
  virtual ~HttpTransport() = default;

  virtual Result<HttpResponse> Do(const HttpRequest& request, bool follow_redirects) = 0;

  // See AgentHttpsClient::AddRootCA.
  virtual Status AddRootCA(std::span<const uint8_t> der) = 0;
  virtual std::optional<std::vector<std::vector<uint8_t>>> RootCAs() const = 0;

  virtual const std::shared_ptr<AgentCookieJar>& Jar() const = 0;
};

}  // namespace kovra::agent::http

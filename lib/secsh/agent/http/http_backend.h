// The seam under the HTTP client: a backend makes one exchange (one request,
// one response; no redirects, no cookies, no headers of its own) over a pool
// of kept-alive connections, with TLS set up from one policy. It reports the
// TLS handshake as certificates and a verify outcome of this project's own,
// never as a library's codes.
//
// http_backend.cc implements it on every platform, over the platform's TCP
// connection (tcp_connection.h) and TLS stream (tls_stream.h).
//
// Ownership: the HTTP client owns its backend; a backend is safe for any
// number of threads, and its policy is set before the first exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/tls_policy.h"
#include "errors/error.h"
#include "secsh/agent/http/http_message.h"

namespace kovra::agent::http {

struct HttpBackendOptions {
  crypto::TlsPolicy tls{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // TCP connect and TLS handshake
  // Keep connections and TLS sessions for later exchanges. Without reuse
  // every exchange makes a full handshake of its own.
  bool reuse_connections = true;
};

// The limits and the time left for one exchange.
struct ExchangeLimits {
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero: none
  std::size_t max_body_bytes = 0;
  std::size_t max_header_bytes = 0;
};

// A handshake this exchange made (a reused connection makes none).
struct TlsHandshake {
  std::vector<std::vector<uint8_t>> certificates;  // DER as the server sent them, leaf first; empty when it failed
  // The whole verification: chain and host name. Without verification, the
  // chain's outcome alone.
  crypto::TlsVerifyOutcome outcome = crypto::TlsVerifyOutcome::kFailed;
  bool completed = false;
};

struct Exchange {
  // The response, or the cause of the failure ("response body too large",
  // "response headers too large", the connection's or TLS's own text).
  Result<HttpResponse> response;
  std::optional<TlsHandshake> handshake;
};

class HttpBackend {
 public:
  virtual ~HttpBackend() = default;
  // `request.url` is absolute; the header fields go out as given (none is
  // added: no Accept, Expect, Content-Type or compression).
  virtual Exchange Do(const HttpRequest& request, const ExchangeLimits& limits) = 0;
  // Applies to the exchanges that start afterwards.
  virtual Status SetTlsPolicy(const crypto::TlsPolicy& policy) = 0;
};

Result<std::unique_ptr<HttpBackend>> NewHttpBackend(HttpBackendOptions options);

}  // namespace kovra::agent::http

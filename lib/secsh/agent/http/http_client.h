// The portable HTTP client: redirects (followed, or handed back with their
// Location), the size limits, the whole-request time-out, cookies on every
// hop and the certificate hook, over an HttpBackend that makes single
// exchanges (http_backend.h).
//
//   HttpClientOptions options;
//   options.tls.groups = crypto::AgentTlsGroups();
//   auto client = HttpClient::New(std::move(options));
//   Result<HttpResponse> resp = client->Do({.method = "GET", .url = "https://host/path"});
//   HttpClient no_follow = client->WithRedirects(false);   // same backend, cookies, roots
//
// Redirect policy (at most 10 hops): 301, 302 and 303 turn a method other
// than GET or HEAD into GET without a body; 307 and 308 keep method and
// body. A hop to another host drops the Authorization and Cookie fields the
// caller set. Cookies of the store go out on every hop and every response's
// Set-Cookie fields go back to it. With `https_only` a redirect to any other
// scheme fails the request.
//
// Ownership: an HttpClient is a cheap copyable handle; its copies (and the
// ones WithRedirects makes) share one backend, one cookie store and one set
// of roots, which live as long as the last handle. Do may be called from any
// number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/tls_policy.h"
#include "errors/error.h"
#include "secsh/agent/http/cookie_store.h"
#include "secsh/agent/http/http_message.h"

namespace kovra::agent::http {

// Largest response body and header block a client accepts; a longer one
// fails the request.
inline constexpr std::size_t kMaxResponseBodyBytes = 64u << 20;
inline constexpr std::size_t kMaxResponseHeaderBytes = 1u << 20;
inline constexpr int kMaxRedirects = 10;

// What a verified TLS handshake showed, for the certificate hook.
struct TlsHandshakeInfo {
  std::vector<std::vector<uint8_t>> raw_certs;  // DER, as the server sent them, leaf first
  int verified_chains = 0;                      // 1 when chain and host name were verified, else 0
};

struct HttpClientOptions {
  // Default: TLS 1.2 or later, the library's groups, the system's roots,
  // verification on.
  crypto::TlsPolicy tls{};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};  // TCP connect and TLS handshake
  std::chrono::milliseconds request_timeout{std::chrono::seconds(240)};  // redirects included; zero: none
  // Keep connections and TLS sessions for later requests. Without reuse every
  // request (and redirect hop) makes a full handshake of its own.
  bool reuse_connections = true;
  std::size_t max_body_bytes = kMaxResponseBodyBytes;
  std::size_t max_header_bytes = kMaxResponseHeaderBytes;
  // Only https: a request to another scheme, and a redirect to one, fail
  // instead of sending anything in clear.
  bool https_only = false;
  // Null: an RFC 6265 store over the system's public-suffix list.
  std::shared_ptr<CookieStore> cookies;
  // Runs once after each new TLS handshake, on the requesting thread, and
  // only once the whole verification (chain and host name) succeeded; with
  // verification off, after every completed handshake.
  std::function<void(const TlsHandshakeInfo&)> certificate_hook;
};

class HttpBackend;

class HttpClient {
 public:
  static Result<HttpClient> New(HttpClientOptions options, bool follow_redirects = true);
  // For tests: the client over a backend of the caller's.
  static Result<HttpClient> New(HttpClientOptions options, std::unique_ptr<HttpBackend> backend,
                                bool follow_redirects);

  // A client that does nothing but fail ("http client not initialised").
  HttpClient() = default;

  // A handle on the same backend, cookies and roots with the other redirect
  // policy.
  HttpClient WithRedirects(bool follow) const;
  bool FollowsRedirects() const { return follow_; }

  // Sends the request and reads the whole response. Transport failures
  // (connect, TLS, time-out, protocol, limits) are errors; any HTTP status is
  // a response. An error reads as `<Method> "<url>": <cause>`.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  // Adds one DER certificate to the trust roots of every handle. The first
  // call replaces the system roots by a pool holding only the added roots. A
  // certificate that does not parse is refused and nothing changes. Call
  // before any request.
  Status AddRootCA(std::span<const uint8_t> der) const;
  // The DER of every added root, or nullopt while the system roots are used.
  std::optional<std::vector<std::vector<uint8_t>>> RootCAs() const;

 private:
  struct Core;
  HttpClient(std::shared_ptr<Core> core, bool follow) : core_(std::move(core)), follow_(follow) {}

  std::shared_ptr<Core> core_;
  bool follow_ = true;
};

// True when the error (or any error it wraps) is the verification failure of a
// server certificate that does not chain to a trusted root.
bool IsUnknownAuthorityError(const Error& err);
// The sentinel that IsUnknownAuthorityError looks for.
const Error& ErrUnknownAuthority();

}  // namespace kovra::agent::http

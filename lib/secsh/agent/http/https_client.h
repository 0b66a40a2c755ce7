// The agent's HTTPS client: one base URL, one User-Agent text and two HTTP
// clients over one transport (connection pool, TLS settings, trust roots) and
// one cookie jar.
//
//   auto client = NewAgentHttpsClient("https://kovra.example.com", "Kovra-SSH-Agent/31.0");
//   if (!client) ...;
//   (*client)->AddRootCA(der);                       // from now on only added roots
//   HttpRequest req{.method = "GET", .url = (*client)->GetBaseURL() + "/auth/api/v1/status"};
//   req.headers.Set("User-Agent", (*client)->GetUserAgent());
//   Result<HttpResponse> resp = (*client)->HttpsClient().Do(req);
//
// Transport settings: HTTP/1.1 only, no proxy (the environment is not
// consulted), no compression, TLS 1.2 or later, key-exchange groups offered as
// P-521, X25519, P-384, P-256, certificate verification always on, 30 s for the
// TCP connect and the TLS handshake, 240 s for a whole request (redirects
// included). Connections are kept alive and reused by both clients and all
// threads; `Do` may be called from any number of threads at once.
//
// Ownership: AgentHttpsClient owns the transport and the jar through shared
// pointers; an HttpClient is a cheap copyable handle that keeps the transport
// alive, so the OAuth, REST and CA clients may hold their own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace kovra::agent::http {

class AgentCookieJar;
class HttpTransport;

// Header fields in the order given; names compare case-insensitively.
class HttpHeaders {
 public:
  // Appends a field (a second field of the same name is kept beside the first).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // absolute http:// or https:// URL
  HttpHeaders headers{};
  std::string body{};  // sent as is; empty means no body
  // Whole-request time-out; zero means the client's own (240 s).
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;            // e.g. 200, 307
  std::string proto{};       // e.g. "HTTP/1.1"
  HttpHeaders headers{};     // of the final response
  std::string body{};        // the whole body, as received
  std::string url{};         // the URL that gave this response (after redirects)

  // The Location header, "" when absent. For the non-following client this
  // is where a 3xx answer points.
  std::string Location() const { return headers.Get("Location"); }
};

// Largest response body a client accepts; a longer one fails the request.
inline constexpr std::size_t kMaxResponseBodyBytes = 64u << 20;

// One of the two HTTP clients of an AgentHttpsClient (or of a probe).
class HttpClient {
 public:
  // Sends the request and reads the whole response. Transport failures
  // (connect, TLS, time-out, protocol) are errors; any HTTP status is a
  // response. An error reads as `<Method> "<url>": <cause>`.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  bool FollowsRedirects() const { return follow_redirects_; }

  // Internal: built by AgentHttpsClient and the HTTPS probe.
  HttpClient(std::shared_ptr<HttpTransport> transport, bool follow_redirects)
      : transport_(std::move(transport)), follow_redirects_(follow_redirects) {}

 private:
  std::shared_ptr<HttpTransport> transport_;
  bool follow_redirects_ = true;
};

// True when the error (or any error it wraps) is the verification failure of a
// server certificate that does not chain to a trusted root.
bool IsUnknownAuthorityError(const Error& err);
// The sentinel that IsUnknownAuthorityError looks for.
const Error& ErrUnknownAuthority();

class AgentHttpsClient {
 public:
  ~AgentHttpsClient();
  AgentHttpsClient(const AgentHttpsClient&) = delete;
  AgentHttpsClient& operator=(const AgentHttpsClient&) = delete;

  // Adds one DER certificate to the trust roots. The first call replaces the
  // system roots by a pool holding only the added roots. A certificate that
  // does not parse is refused and nothing changes. Call before any request.
  Status AddRootCA(std::span<const uint8_t> der);
  // `data` is standard padded Base64 of a PEM document; its first block, of
  // whatever type, goes to AddRootCA. No block: "Invalid PEM data".
  Status AddRootCAFromData(std::string_view data);
  // The file holds one DER certificate, or PEM whose first block must be a
  // "CERTIFICATE". Otherwise "Invalid pem data".
  Status AddRootCAFromFile(const std::string& path);

  // The DER of every added root, or nullopt while the system roots are used.
  std::optional<std::vector<std::vector<uint8_t>>> RootCAs() const;

  // The tracked cookies of the server as a text for the token file, and back.
  Result<std::string> ExportCookies() const;
  Status ImportCookies(std::string_view text);

  // Base URL without trailing "/", and the User-Agent text.
  const std::string& GetBaseURL() const { return base_url_; }
  const std::string& GetUserAgent() const { return user_agent_; }

  // Follows redirects (at most 10; POST turns into GET on 301/302/303).
  const HttpClient& HttpsClient() const { return follow_; }
  // Never follows: a 3xx answer is itself the response, with its Location.
  const HttpClient& HttpsClientNoRedirect() const { return no_follow_; }

  AgentCookieJar& CookieJar() const { return *jar_; }

 private:
  friend Result<std::shared_ptr<AgentHttpsClient>> NewAgentHttpsClient(std::string_view, std::string_view);
  AgentHttpsClient(std::string base_url, std::string user_agent, std::shared_ptr<HttpTransport> transport,
                   std::shared_ptr<AgentCookieJar> jar);

  std::string base_url_;
  std::string user_agent_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<AgentCookieJar> jar_;
  HttpClient follow_;
  HttpClient no_follow_;
};

// Builds the client for a base URL (http or https, host required) and a
// User-Agent text. Fails when the base URL does not parse.
Result<std::shared_ptr<AgentHttpsClient>> NewAgentHttpsClient(std::string_view base_url,
                                                              std::string_view user_agent);

}  // namespace kovra::agent::http

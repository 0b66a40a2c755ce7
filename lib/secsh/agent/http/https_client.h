// The agent's HTTPS client: one base URL, one User-Agent text and two HTTP
// clients (http_client.h) over one backend (connection pool, TLS policy,
// trust roots) and one cookie jar.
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
// Ownership: AgentHttpsClient owns the jar and two HttpClient handles on one
// backend; a handle is cheap to copy and keeps the backend alive, so the
// OAuth, REST and CA clients may hold their own copies.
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
#include "secsh/agent/http/http_client.h"
#include "secsh/agent/http/http_message.h"

namespace kovra::agent::http {

class AgentCookieJar;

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

  // Follows redirects (at most 10, to https URLs only; methods other than
  // GET and HEAD turn into GET on 301/302/303).
  const HttpClient& HttpsClient() const { return follow_; }
  // Never follows: a 3xx answer is itself the response, with its Location.
  const HttpClient& HttpsClientNoRedirect() const { return no_follow_; }

  AgentCookieJar& CookieJar() const { return *jar_; }

 private:
  friend Result<std::shared_ptr<AgentHttpsClient>> NewAgentHttpsClient(std::string_view, std::string_view);
  AgentHttpsClient(std::string base_url, std::string user_agent, HttpClient follow,
                   std::shared_ptr<AgentCookieJar> jar);

  std::string base_url_;
  std::string user_agent_;
  std::shared_ptr<AgentCookieJar> jar_;
  HttpClient follow_;
  HttpClient no_follow_;
};

// Builds the client for a base URL (https, or empty for a client whose every
// request fails) and a User-Agent text. Fails when the base URL does not
// parse, and with "Invalid url '<url>': only https:// is allowed" for any
// other scheme. Requests and redirects go to https URLs only.
Result<std::shared_ptr<AgentHttpsClient>> NewAgentHttpsClient(std::string_view base_url,
                                                              std::string_view user_agent);

}  // namespace kovra::agent::http

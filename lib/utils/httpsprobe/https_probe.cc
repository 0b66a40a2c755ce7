/*
 * Sorts an endpoint by what answers there. The factory builds two clients that differ only in
 * certificate verification, and both report TLS handshakes through one hook that stores the leaf
 * certificate in the probe. A probe tries the verifying client, then the other, then a bare TCP
 * connection, and the first success fixes the status. Status and certificate are members
 * overwritten by the next probe, so callers read them before probing again.
 */
#include "utils/httpsprobe/https_probe.h"

#include <boost/url/parse.hpp>

#include <cstdio>
#include <utility>

#include "platform/network.h"
#include "secsh/agent/http/http_client.h"
#include "utils/hostport/api_endpoint.h"

namespace kovra::httpsprobe {

namespace {

// A TCP connection to "host:port" (IPv6 literals in brackets), closed at once.
bool tcpReachable(const std::string& host_port, std::chrono::milliseconds timeout) {
  // The last colon splits off the port: "[::1]:443" gives "[::1]" and "443".
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos || colon + 1 == host_port.size()) return false;  // missing port
  std::string host = host_port.substr(0, colon);
  const std::string port = host_port.substr(colon + 1);
  // The size test keeps front() and back() off an empty host. Unbracketed "::1:443" leaves "::1",
  // whose colons make the split ambiguous, so it is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // "too many colons in address"
  }
  return platform::TcpConnects(host, port, timeout);
}

}  // namespace

std::string_view StatusName(HttpsProbeStatus status) {
  switch (status) {
    case HttpsProbeStatus::kUnknown:
      return "Unknown";
    case HttpsProbeStatus::kOK:
      return "OK";
    case HttpsProbeStatus::kUnknownCA:
      return "Unknown CA";
    case HttpsProbeStatus::kHTTP:
      return "HTTP";
    case HttpsProbeStatus::kTCP:
      return "TCP";
    case HttpsProbeStatus::kError:
      return "Error";
  }
  // Reached only by a value cast from outside the enum. With no default case, compilers can warn
  // when a new status is not handled.
  return "";
}

// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
HttpsProbe::~HttpsProbe() = default;

Result<std::unique_ptr<HttpsProbe>> NewHttpsProbe(ProbeTimeouts timeouts) {
  // The constructor is private, so make_unique cannot call it; this function is a friend. The heap
  // object also keeps its address when the unique_ptr moves, which the hook's raw pointer relies
  // on.
  std::unique_ptr<HttpsProbe> probe(new HttpsProbe());
  probe->timeouts_ = timeouts;
  HttpsProbe* self = probe.get();
  auto make_client = [&](bool verify) -> Result<std::unique_ptr<agent::http::HttpClient>> {
    agent::http::HttpClientOptions options;
    options.tls.verify_peer = verify;
    options.connect_timeout = timeouts.connect;
    options.request_timeout = timeouts.request;
    // Every probe, and every redirect hop, shows the server's certificate.
    options.reuse_connections = false;
    // The hook writes the record from the requesting thread; the clients
    // live no longer than the probe.
    options.certificate_hook = [self](const agent::http::TlsHandshakeInfo& info) {
      std::printf("%d rawCerts, %d verifiedChains\n", static_cast<int>(info.raw_certs.size()), info.verified_chains);
      std::fflush(stdout);
      if (info.raw_certs.empty()) {
        self->certificate_.reset();
      } else {
        self->certificate_ = info.raw_certs.front();
      }
    };
    auto client = agent::http::HttpClient::New(std::move(options));
    if (!client) return std::unexpected(client.error());
    return std::make_unique<agent::http::HttpClient>(std::move(*client));
  };
  auto secure = make_client(true);
  if (!secure) return std::unexpected(secure.error());
  auto insecure = make_client(false);
  if (!insecure) return std::unexpected(insecure.error());
  probe->secure_ = std::move(*secure);
  probe->insecure_ = std::move(*insecure);
  return probe;
}

kovra::Status HttpsProbe::Probe(std::string_view endpoint) {
  // Set before anything can fail, so each early return, and a probe where nothing answers, ends as
  // kError without the last certificate.
  status_ = HttpsProbeStatus::kError;
  certificate_.reset();
  auto parsed = hostport::ParseAPIEndpoint(endpoint);
  if (!parsed) return std::unexpected(parsed.error());
  endpoint_url_ = parsed->url;
  // Checked up front because errors from Do are dropped below: a malformed URL would otherwise
  // look like an unreachable server.
  if (auto url = boost::urls::parse_uri(endpoint_url_); !url) {
    return Fail("parse \"" + endpoint_url_ + "\": " + url.error().message());
  }

  agent::http::HttpRequest request;
  request.method = "GET";
  request.url = endpoint_url_;
  if (secure_->Do(request)) {
    status_ = HttpsProbeStatus::kOK;
    return {};
  }
  if (insecure_->Do(request)) {
    status_ = HttpsProbeStatus::kUnknownCA;
    return {};
  }
  // A failed connection leaves the kError set at the start, and the call still returns success.
  if (tcpReachable(parsed->host_port, timeouts_.connect)) status_ = HttpsProbeStatus::kTCP;
  return {};
}

}  // namespace kovra::httpsprobe

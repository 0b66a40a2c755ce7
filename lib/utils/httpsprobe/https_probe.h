// What kind of server answers at an endpoint a user typed: trusted HTTPS,
// HTTPS whose certificate no trusted root vouches for (and which certificate
// it is), a bare TCP listener, or nothing.
//
//   auto probe = httpsprobe::NewHttpsProbe();
//   if (auto st = (*probe)->Probe("kovra.example.com:8443"); !st) ...;
//   if ((*probe)->Status() == httpsprobe::HttpsProbeStatus::kUnknownCA) pin((*probe)->Certificate());
//
// A probe owns two HTTP clients (verifying and non-verifying) with their own
// transports. One probe must not be probed by two threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::agent::http {
class HttpClient;
}

namespace kovra::httpsprobe {

enum class HttpsProbeStatus : int {
  kUnknown = 0,    // "Unknown": not probed
  kOK = 1,         // "OK": a request succeeded with full certificate verification
  kUnknownCA = 2,  // "Unknown CA": it succeeded only without verification
  kHTTP = 3,       // "HTTP": plaintext connection (not produced by Probe)
  kTCP = 4,        // "TCP": no HTTP answer, but a TCP connection succeeded
  kError = 5,      // "Error": nothing reachable, or the probe has not finished
};

// The status's text name, e.g. "Unknown CA"; "" for a value outside the table.
std::string_view StatusName(HttpsProbeStatus status);

struct ProbeTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // TCP connect, and the TLS handshake
  std::chrono::milliseconds request{std::chrono::seconds(60)};  // one request, redirects included
};

class HttpsProbe {
 public:
  ~HttpsProbe();
  HttpsProbe(const HttpsProbe&) = delete;
  HttpsProbe& operator=(const HttpsProbe&) = delete;

  // Probes one endpoint ("host", "host:port" or an http(s) URL) and fills
  // Status, Certificate and EndpointURL. Only an endpoint that does not parse
  // is an error; an unreachable server is status kError.
  kovra::Status Probe(std::string_view endpoint);

  HttpsProbeStatus Status() const { return status_; }
  // DER of the leaf certificate of the last completed TLS handshake.
  const std::optional<std::vector<uint8_t>>& Certificate() const { return certificate_; }
  const std::string& EndpointURL() const { return endpoint_url_; }

 private:
  friend Result<std::unique_ptr<HttpsProbe>> NewHttpsProbe(ProbeTimeouts timeouts);
  HttpsProbe() = default;

  HttpsProbeStatus status_ = HttpsProbeStatus::kUnknown;
  std::optional<std::vector<uint8_t>> certificate_;
  std::string endpoint_url_;
  ProbeTimeouts timeouts_;
  std::unique_ptr<agent::http::HttpClient> secure_;
  std::unique_ptr<agent::http::HttpClient> insecure_;
};

Result<std::unique_ptr<HttpsProbe>> NewHttpsProbe(ProbeTimeouts timeouts = {});

}  // namespace kovra::httpsprobe

// The Windows HTTP backend's trust in servers: the roots of one TLS policy
// (its pinned roots, or the system's) and the check of what a server
// presented in a handshake against them and against the host name, made by
// this code alone (the TLS layer checks nothing by itself).
//
//   auto trust = ServerTrust::New(policy.roots);
//   ServerVerdict v = (*trust)->Check(leaf, "kovra.example.com", /*check_name=*/true);
//   if (v.outcome != crypto::TlsVerifyOutcome::kOk) fail(v.problem);
//
// With pinned roots a chain is trusted when it reaches a certificate
// byte-equal to a pinned one (which may be the server's own certificate)
// with every certificate up to it in date, correctly signed by the next and
// fit for a TLS server; the chain engine then trusts only the pinned roots.
// With the system's roots the system's chain engine decides. The host name
// must be one the certificate names: DNS names with a whole-label wildcard
// on the left at most, addresses byte for byte.
//
// Error texts are those of the Unix transport: "SSL certificate problem:
// certificate has expired", "SSL: no alternative certificate subject name
// matches target host name 'host'", ...
//
// Ownership: a ServerTrust owns its root store and chain engine; it is
// immutable and shared by every connection made under one policy, from any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/tls_policy.h"
#include "errors/error.h"

struct _CERT_CONTEXT;

namespace kovra::agent::http {

struct ServerVerdict {
  crypto::TlsVerifyOutcome outcome = crypto::TlsVerifyOutcome::kFailed;
  std::string problem;  // empty when the outcome is kOk
};

class ServerTrust {
 public:
  // Fails when a pinned root does not parse ("x509: malformed certificate").
  static Result<std::shared_ptr<const ServerTrust>> New(
      const std::optional<std::vector<std::vector<uint8_t>>>& roots);
  ~ServerTrust();
  ServerTrust(const ServerTrust&) = delete;
  ServerTrust& operator=(const ServerTrust&) = delete;

  // `leaf` is the server's certificate as the handshake gave it; the other
  // certificates the server sent are in its store. `host` is a name or an
  // address without brackets. Without `check_name` only the chain counts.
  ServerVerdict Check(const _CERT_CONTEXT* leaf, const std::string& host, bool check_name) const;

 private:
  struct Stores;
  explicit ServerTrust(std::unique_ptr<Stores> stores);
  std::unique_ptr<Stores> stores_;
};

// The DER of the certificates a server sent: its own first, then the others
// of the leaf's store.
std::vector<std::vector<uint8_t>> SentCertificates(const _CERT_CONTEXT* leaf);

}  // namespace kovra::agent::http

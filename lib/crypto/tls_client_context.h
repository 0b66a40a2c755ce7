// The client side of TLS as the program's own connections set it up over
// the cryptographic library: one library context configured from a policy
// (tls_policy.h), and the verify outcome of a library code. The transports
// above (the HTTP backend, the websocket) reach the library only through
// TlsClientConnection and never see its verify codes. With the system's
// roots, SSL_CERT_FILE and SSL_CERT_DIR are honoured.
//
//   crypto::TlsPolicy policy{.groups = crypto::AgentTlsGroups()};
//   policy.roots.emplace().push_back(der);            // only this root from now on
//   auto ctx = crypto::TlsClientContext::New(policy);
//   ssl_ctx_st* own = (*ctx)->NewReference();         // for a connection
//
// Ownership: TlsClientContext owns the built root store and its library
// context; NewReference hands out a reference that the taker frees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/tls_policy.h"
#include "errors/error.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;

namespace kovra::crypto {

// The outcome of a library verify result code.
TlsVerifyOutcome TlsVerifyOutcomeOf(long verify_result);

class TlsClientContext {
 public:
  // Fails when a root does not parse ("x509: malformed certificate") or the
  // library refuses a setting.
  static Result<std::shared_ptr<TlsClientContext>> New(TlsPolicy policy);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // A new reference to a context of this policy's own; the taker frees it.
  ssl_ctx_st* NewReference() const;

  const TlsPolicy& Policy() const { return policy_; }

 private:
  // Minimum version, groups, verification mode and roots.
  Status configure(ssl_ctx_st* ctx) const;

  TlsClientContext(TlsPolicy policy, x509_store_st* store, ssl_ctx_st* own)
      : policy_(std::move(policy)), store_(store), own_(own) {}

  TlsPolicy policy_;
  x509_store_st* store_;  // roots built once, shared by every configured context
  ssl_ctx_st* own_;
};

// Prepares one connection for the server `host` (a name, or an IPv4 or IPv6
// address without brackets): the name is sent as SNI unless it is an
// address, and the certificate must name that host or address.
Status PrepareTlsClientConnection(ssl_st* ssl, std::string_view host);

}  // namespace kovra::crypto

// The client side of TLS as the program's own connections set it up: one
// routine that makes the library's context (verification always on, TLS 1.2
// or later, the trust roots) and one that prepares each connection for the
// server's name. Transports above (the websocket, the HTTPS transport) hand
// the context to their TLS stream and never configure the library
// themselves.
//
// Ownership: TlsClientContext owns one reference to the library context;
// NewReference hands out further references for a stream to own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "errors/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace kovra::crypto {

struct TlsClientOptions {
  // DER certificates to trust instead of the system's roots; nullopt: the
  // system's roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured). An added
  // root may be a server's own (leaf) certificate, pinned.
  std::optional<std::vector<std::vector<uint8_t>>> roots;
  // Offer only the key-exchange groups P-521, X25519, P-384, P-256 (in that
  // order); otherwise the library's default groups.
  bool agent_groups = false;
};

class TlsClientContext {
 public:
  // Fails when a root does not parse or the library refuses a setting.
  static Result<std::shared_ptr<TlsClientContext>> New(const TlsClientOptions& options);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  // A new reference to the library context; the taker frees it.
  ssl_ctx_st* NewReference() const;

 private:
  explicit TlsClientContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Prepares one connection for the server `host` (a name, or an IPv4 or IPv6
// address without brackets): the name is sent as SNI unless it is an
// address, and the certificate must name that host or address.
Status PrepareTlsClientConnection(ssl_st* ssl, std::string_view host);

}  // namespace kovra::crypto

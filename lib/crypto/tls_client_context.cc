/*
 * Turns a TlsPolicy into a library context and readies single connections for one server. New
 * builds the root store, hands store and context to a TlsClientContext, and only then applies the
 * policy through configure. All connections share that one context by reference count; what
 * differs per connection, the host name or address to check, is set by PrepareTlsClientConnection
 * before the handshake.
 */
#include "crypto/tls_client_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

#include "crypto/openssl_util.h"

namespace kovra::crypto {
namespace {

bool isAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// The caller owns the returned store and must free it; until the release at the end, `owned` frees
// it on every early return.
Result<x509_store_st*> buildRootStore(const TlsPolicy& policy) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return Fail(LibraryError("tls: cannot make a root store"));
  std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> owned(store);
  // A list that is set but empty adds nothing, so no chain can verify; only nullopt selects the
  // system's roots.
  if (policy.roots) {
    for (const auto& der : *policy.roots) {
      const unsigned char* p = der.data();
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      // d2i_X509 moves `p` past what it parsed, so a `p` short of the end means trailing bytes.
      if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        return Fail("x509: malformed certificate");
      }
      // The same root twice is no error.
      if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
    }
  } else if (X509_STORE_set_default_paths(store) != 1) {
    return Fail(LibraryError("tls: cannot load the system roots"));
  }
  // A pinned server certificate is trusted as it is, without its issuer.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return owned.release();
}

}  // namespace

// The listed codes all mean that no trusted issuer was found; an expired certificate or a wrong
// host name falls to the default.
TlsVerifyOutcome TlsVerifyOutcomeOf(long verify_result) {
  switch (verify_result) {
    case X509_V_OK:
      return TlsVerifyOutcome::kOk;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return TlsVerifyOutcome::kUnknownAuthority;
    default:
      return TlsVerifyOutcome::kFailed;
  }
}

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::New(TlsPolicy policy) {
  auto store = buildRootStore(policy);
  if (!store) return std::unexpected(store.error());
  SSL_CTX* own = SSL_CTX_new(TLS_client_method());
  if (own == nullptr) {
    X509_STORE_free(*store);
    return Fail(LibraryError("tls: cannot make a context"));
  }
  // From here the object owns both pointers, so a failing configure frees them through the
  // destructor.
  std::shared_ptr<TlsClientContext> ctx(new TlsClientContext(std::move(policy), *store, own));
  if (auto st = ctx->configure(own); !st) return std::unexpected(st.error());
  // Idle connections give their record buffers back (tunnels sit idle long).
  SSL_CTX_set_mode(own, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

TlsClientContext::~TlsClientContext() {
  // Each call drops one reference only: a context handed out by NewReference lives on, and so does
  // the store it uses.
  SSL_CTX_free(own_);
  X509_STORE_free(store_);
}

Status TlsClientContext::configure(ssl_ctx_st* ctx) const {
  const int version = policy_.min_version == TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1) return Fail(LibraryError("tls: minimum version"));
  // The library takes one colon-separated list, here for example "P-521:X25519:P-384:P-256".
  if (!policy_.groups.empty()) {
    std::string list;
    for (const auto& group : policy_.groups) {
      if (!list.empty()) list += ':';
      list += group;
    }
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) return Fail(LibraryError("tls: key-exchange groups"));
  }
  SSL_CTX_set_verify(ctx, policy_.verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // The set1 form takes a reference of its own, which is why the destructor still frees store_.
  SSL_CTX_set1_cert_store(ctx, store_);
  return {};
}

ssl_ctx_st* TlsClientContext::NewReference() const {
  SSL_CTX_up_ref(own_);
  return own_;
}

Status PrepareTlsClientConnection(ssl_st* ssl, std::string_view host_view) {
  const std::string host(host_view);
  // A tunnel is idle most of its life: its record buffers go back to the
  // heap whenever no record is under way.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Fail(LibraryError("tls: bad address " + host));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Fail(LibraryError("tls: bad server name " + host));
  // "*.example.com" still matches, but a wildcard within a label, as in "w*.example.com", does
  // not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return Fail(LibraryError("tls: bad server name " + host));
  }
  return {};
}

}  // namespace kovra::crypto

#include "crypto/tls_client_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "crypto/openssl_util.h"
#include "crypto/x509.h"

namespace kovra::crypto {
namespace {

bool IsAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::New(const TlsClientOptions& options) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Fail(LibraryError("tls: cannot make a context"));
  std::shared_ptr<TlsClientContext> ctx(new TlsClientContext(raw));

  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return Fail(LibraryError("tls: minimum version"));
  if (options.agent_groups && SSL_CTX_set1_groups_list(raw, "P-521:X25519:P-384:P-256") != 1) {
    return Fail(LibraryError("tls: key-exchange groups"));
  }
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Idle connections give their record buffers back (tunnels sit idle long).
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);

  if (options.roots) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return Fail(LibraryError("tls: cannot make a root store"));
    SSL_CTX_set_cert_store(raw, store);  // the context owns it now
    for (const auto& der : *options.roots) {
      const unsigned char* p = der.data();
      std::unique_ptr<X509, Deleter<X509_free>> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
      if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        return Fail("x509: malformed certificate");
      }
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        // The same root twice is no error.
        ERR_clear_error();
      }
    }
    // A pinned server certificate is trusted as it is, without its issuer.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return Fail(LibraryError("tls: cannot load the system roots"));
  }
  return ctx;
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

ssl_ctx_st* TlsClientContext::NewReference() const {
  SSL_CTX_up_ref(ctx_);
  return ctx_;
}

Status PrepareTlsClientConnection(ssl_st* ssl, std::string_view host_view) {
  const std::string host(host_view);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IsAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Fail(LibraryError("tls: bad address " + host));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Fail(LibraryError("tls: bad server name " + host));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return Fail(LibraryError("tls: bad server name " + host));
  }
  return {};
}

}  // namespace kovra::crypto

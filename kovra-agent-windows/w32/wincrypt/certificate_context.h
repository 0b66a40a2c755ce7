// Certificate contexts (crypt32, loaded from the system directory).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "errors/error.h"
#include "kovra-agent-windows/w32/win32.h"

#include <wincrypt.h>

namespace kovra::w32::wincrypt {

struct CertificateContextFreer {
  void operator()(const CERT_CONTEXT* context) const;
};
// A certificate context, freed with CertFreeCertificateContext.
using CertificateContext = std::unique_ptr<const CERT_CONTEXT, CertificateContextFreer>;

// A context for DER bytes of the encoding type (X509_ASN_ENCODING is 1).
Result<CertificateContext> CertCreateCertificateContext(DWORD encoding_type, std::span<const uint8_t> der);

}  // namespace kovra::w32::wincrypt

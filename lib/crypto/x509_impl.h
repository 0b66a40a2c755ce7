// What a parsed certificate holds, whichever library parsed it. Private to
// the crypto module: each backend fills one in its Certificate::FromDer, and
// x509_certificate.cc answers everything else from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/x509.h"

namespace kovra::crypto {

struct Certificate::Impl {
  std::vector<uint8_t> der;
  std::vector<NameAttribute> subject;
  std::vector<NameAttribute> issuer;
  std::vector<uint8_t> serial;
  std::string serial_decimal;
  int64_t not_before = 0;
  int64_t not_after = 0;
  CertificatePublicKey public_key;
};

}  // namespace kovra::crypto

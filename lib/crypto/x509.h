// X.509 certificates: parsing (DER and PEM), the fields the system reads, and
// PEM writing.
//
// A Certificate is an immutable handle; copies share the parsed certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ecdsa.h"
#include "errors/error.h"

namespace kovra::crypto {

// One attribute of a distinguished name.
struct NameAttribute {
  std::string oid;    // dotted object identifier, e.g. "2.5.4.3"
  std::string value;  // UTF-8 text, or the hex text "#..." of a non-text value
};

// The subject public key of a certificate, by algorithm.
struct CertificatePublicKey {
  enum class Algorithm { kRsa, kEcdsa, kDsa, kEd25519, kOther };
  Algorithm algorithm = Algorithm::kOther;
  std::string algorithm_name;  // the library's name, e.g. "RSA", "EC", "DSA"
  // RSA
  std::vector<uint8_t> n, e;
  // ECDSA: curve (when one of the four NIST curves), the curve's name as the
  // certificate gives it, and the uncompressed point
  std::optional<EcCurve> curve;
  std::string curve_name;
  std::vector<uint8_t> point;
  // DSA
  std::vector<uint8_t> p, q, g, y;
  // Ed25519: the raw 32 bytes
  std::vector<uint8_t> raw;
  // DER SubjectPublicKeyInfo, for every algorithm
  std::vector<uint8_t> spki;
};

class Certificate {
 public:
  // Fails with "x509: malformed certificate" when the bytes are not one
  // certificate (trailing bytes are refused).
  static Result<Certificate> FromDer(std::span<const uint8_t> der);
  // Every "CERTIFICATE" block of the text, in order; other blocks are skipped.
  // Fails when a block does not parse or when there is none
  // ("x509: no certificate found in PEM data").
  static Result<std::vector<Certificate>> FromPemAll(std::string_view pem);
  // The first certificate of the text.
  static Result<Certificate> FromPem(std::string_view pem);

  const std::vector<uint8_t>& Der() const;
  // Attributes in the order the certificate holds them.
  const std::vector<NameAttribute>& Subject() const;
  const std::vector<NameAttribute>& Issuer() const;
  // Serial number as a big-endian magnitude, and in decimal ("-" first when
  // the certificate carries a negative serial).
  const std::vector<uint8_t>& SerialNumber() const;
  std::string SerialNumberDecimal() const;
  // Validity as seconds since 1970-01-01 UTC.
  int64_t NotBefore() const;
  int64_t NotAfter() const;
  const CertificatePublicKey& PublicKey() const;

  std::vector<uint8_t> Sha1Fingerprint() const;
  std::vector<uint8_t> Sha256Fingerprint() const;
  std::string ToPem() const;

 private:
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kovra::crypto

// Key formats in DER for the backends without a codec of their own:
// SubjectPublicKeyInfo (RFC 5280) of RSA and NIST-curve keys, and unencrypted
// private keys in PKCS#8 (RFC 5208), PKCS#1 (RFC 8017) and SEC 1 (RFC 5915)
// form, inside PEM.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/rsa.h"
#include "errors/error.h"

namespace kovra::crypto::keyder {

inline constexpr std::string_view kRsaOid = "1.2.840.113549.1.1.1";
inline constexpr std::string_view kEcOid = "1.2.840.10045.2.1";
inline constexpr std::string_view kDsaOid = "1.2.840.10040.4.1";
inline constexpr std::string_view kEd25519Oid = "1.3.101.112";
// The named-curve object identifier of each curve.
std::string_view CurveOid(EcCurve curve);
std::optional<EcCurve> CurveFromOid(std::string_view oid);

// A parsed SubjectPublicKeyInfo: the algorithm, its parameter (the curve's
// OID for EC keys) and the key bits.
struct PublicKeyInfo {
  std::string algorithm_oid;
  std::string parameter_oid;
  std::vector<uint8_t> key;
};
// Fails with "invalid public key DER" unless `der` is exactly one SPKI.
Result<PublicKeyInfo> ParsePublicKeyInfo(std::span<const uint8_t> der);
// RSAPublicKey inside an RSA SPKI's key bits: n and e as magnitudes.
Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> ParseRsaPublicKey(std::span<const uint8_t> key);

std::vector<uint8_t> RsaPublicKeyInfo(std::span<const uint8_t> n, std::span<const uint8_t> e);
std::vector<uint8_t> EcPublicKeyInfo(EcCurve curve, std::span<const uint8_t> point);

// An unencrypted private key read from PEM: one of the two kinds is filled.
// Holds secrets.
struct PrivateKeyParts {
  std::optional<RsaPrivateComponents> rsa;
  std::optional<EcCurve> curve;
  std::vector<uint8_t> scalar;  // EC private scalar
  std::vector<uint8_t> point;   // EC public point when the file holds it
  ~PrivateKeyParts();
};
// The first "PRIVATE KEY", "RSA PRIVATE KEY" or "EC PRIVATE KEY" block of
// the text; fails with "reading private key: <reason>".
Result<PrivateKeyParts> ParsePrivateKeyPem(std::string_view pem);

// Unencrypted PKCS#8 PEM ("PRIVATE KEY"). The text is secret.
std::string RsaPrivateKeyPem(const RsaPrivateComponents& c);
std::string EcPrivateKeyPem(EcCurve curve, std::span<const uint8_t> scalar, std::span<const uint8_t> point);

}  // namespace kovra::crypto::keyder

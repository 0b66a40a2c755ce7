// ECDSA on the NIST curves P-224, P-256, P-384 and P-521.
//
// Key objects are immutable handles: copies share the same key, and every
// operation may run on several threads at once. Big integers are unsigned
// big-endian magnitudes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.h"
#include "errors/error.h"

namespace kovra::crypto {

namespace internal {
struct KeyHandle;
}

enum class EcCurve { kP224, kP256, kP384, kP521 };

// "P-224", "P-256", "P-384", "P-521".
std::string_view CurveName(EcCurve curve);
// Accepts the names above and the library's names ("secp224r1",
// "prime256v1", "secp384r1", "secp521r1").
std::optional<EcCurve> CurveFromName(std::string_view name);
// Field size in bits (224, 256, 384, 521) and in bytes (28, 32, 48, 66).
int CurveBits(EcCurve curve);
size_t CurveByteSize(EcCurve curve);
// The digest that goes with the curve for ECDSA: SHA-256 up to P-256,
// SHA-384 for P-384, SHA-512 for P-521.
DigestAlgorithm CurveDigest(EcCurve curve);

// An ECDSA signature value: r and s as minimal big-endian magnitudes.
struct EcdsaSignature {
  std::vector<uint8_t> r;
  std::vector<uint8_t> s;
};

// ASN.1 DER form: SEQUENCE { INTEGER r, INTEGER s }.
Result<std::vector<uint8_t>> EcdsaSignatureToDer(const EcdsaSignature& sig);
Result<EcdsaSignature> EcdsaSignatureFromDer(std::span<const uint8_t> der);

class EcdsaPublicKey {
 public:
  // From an uncompressed SEC 1 point (0x04, X, Y, each exactly the curve's
  // byte size). Fails unless the point lies on the curve and is valid.
  static Result<EcdsaPublicKey> FromPoint(EcCurve curve, std::span<const uint8_t> point);
  // From a DER SubjectPublicKeyInfo on one of the four curves.
  static Result<EcdsaPublicKey> FromDer(std::span<const uint8_t> spki);

  EcCurve Curve() const { return curve_; }
  // Uncompressed point: 0x04, X, Y, each left-filled to the curve's size.
  const std::vector<uint8_t>& Point() const { return point_; }
  std::span<const uint8_t> X() const;
  std::span<const uint8_t> Y() const;

  Status VerifyDigest(std::span<const uint8_t> digest, const EcdsaSignature& sig) const;
  Status VerifyDigestDer(std::span<const uint8_t> digest, std::span<const uint8_t> der) const;
  Status Verify(DigestAlgorithm alg, std::span<const uint8_t> message, const EcdsaSignature& sig) const;

  Result<std::vector<uint8_t>> ToDer() const;

  const internal::KeyHandle& handle() const { return *key_; }

 private:
  friend class EcdsaPrivateKey;
  EcdsaPublicKey(std::shared_ptr<const internal::KeyHandle> key, EcCurve curve,
                 std::vector<uint8_t> point);
  std::shared_ptr<const internal::KeyHandle> key_;
  EcCurve curve_;
  std::vector<uint8_t> point_;
};

class EcdsaPrivateKey {
 public:
  static Result<EcdsaPrivateKey> Generate(EcCurve curve);
  // From the private scalar (big-endian) and the public point.
  static Result<EcdsaPrivateKey> FromComponents(EcCurve curve, std::span<const uint8_t> scalar,
                                                std::span<const uint8_t> point);
  // From unencrypted PEM (PKCS#8 "PRIVATE KEY" or SEC 1 "EC PRIVATE KEY").
  static Result<EcdsaPrivateKey> FromPem(std::string_view pem);

  EcCurve Curve() const { return public_.Curve(); }
  const EcdsaPublicKey& Public() const { return public_; }

  // ECDSA over a digest with a fresh random nonce; a digest longer than the
  // group order is cut to the order's bit length.
  Result<EcdsaSignature> SignDigest(std::span<const uint8_t> digest) const;
  Result<std::vector<uint8_t>> SignDigestDer(std::span<const uint8_t> digest) const;

  // The private scalar, left-filled to the curve's byte size. Secret.
  Result<std::vector<uint8_t>> Scalar() const;
  // Unencrypted PKCS#8 PEM. The text is secret.
  Result<std::string> ToPem() const;

 private:
  EcdsaPrivateKey(std::shared_ptr<const internal::KeyHandle> key, EcdsaPublicKey pub);
  static Result<EcdsaPrivateKey> fromHandle(std::shared_ptr<const internal::KeyHandle> key);
  std::shared_ptr<const internal::KeyHandle> key_;
  EcdsaPublicKey public_;
};

}  // namespace kovra::crypto

// RSA keys and RSASSA-PKCS1-v1_5 signatures (RFC 8017).
//
// Key objects are immutable handles: copies share the same key, and every
// operation may run on several threads at once. Big integers are unsigned
// big-endian magnitudes without leading zero bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "errors/error.h"

namespace kovra::crypto {

namespace internal {
struct KeyHandle;  // owns the library's key object
}

class RsaPublicKey {
 public:
  // From modulus and public exponent (big-endian magnitudes; leading zero
  // bytes are harmless).
  static Result<RsaPublicKey> FromComponents(std::span<const uint8_t> n, std::span<const uint8_t> e);
  // From a DER SubjectPublicKeyInfo.
  static Result<RsaPublicKey> FromDer(std::span<const uint8_t> spki);

  const std::vector<uint8_t>& N() const;
  const std::vector<uint8_t>& E() const;
  // Bit length of the modulus.
  int Bits() const;

  // PKCS#1 v1.5 verification over a message, or over its digest.
  Status Verify(DigestAlgorithm alg, std::span<const uint8_t> message,
                std::span<const uint8_t> signature) const;
  Status VerifyDigest(DigestAlgorithm alg, std::span<const uint8_t> digest,
                      std::span<const uint8_t> signature) const;

  // DER SubjectPublicKeyInfo.
  Result<std::vector<uint8_t>> ToDer() const;

  const internal::KeyHandle& handle() const { return *key_; }

 private:
  friend class RsaPrivateKey;
  RsaPublicKey(std::shared_ptr<const internal::KeyHandle> key, std::vector<uint8_t> n,
               std::vector<uint8_t> e);
  std::shared_ptr<const internal::KeyHandle> key_;
  std::vector<uint8_t> n_;
  std::vector<uint8_t> e_;
};

// The private key in its components (RFC 8017 section 3.2, second form).
// Holds secrets: never log it.
struct RsaPrivateComponents {
  std::vector<uint8_t> n, e, d, p, q, dp, dq, qinv;
};

class RsaPrivateKey {
 public:
  // A new key of `bits` bits with public exponent 65537.
  static Result<RsaPrivateKey> Generate(int bits);
  static Result<RsaPrivateKey> FromComponents(const RsaPrivateComponents& c);
  // From PEM (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY"), unencrypted.
  static Result<RsaPrivateKey> FromPem(std::string_view pem);

  const RsaPublicKey& Public() const { return public_; }
  int Bits() const { return public_.Bits(); }
  // Byte length of the modulus, which is the length of every signature.
  size_t SignatureSize() const;

  // RSASSA-PKCS1-v1_5 signature over a digest of the given algorithm (the
  // DigestInfo prefix is added); blinded. Fails when the digest length does
  // not fit the algorithm.
  Result<std::vector<uint8_t>> SignDigest(DigestAlgorithm alg, std::span<const uint8_t> digest) const;
  // The same over a message, digested first.
  Result<std::vector<uint8_t>> Sign(DigestAlgorithm alg, std::span<const uint8_t> message) const;
  // RSASSA-PSS over a digest, MGF1 with the same digest; salt_length -1 means
  // the digest length.
  Result<std::vector<uint8_t>> SignDigestPss(DigestAlgorithm alg, std::span<const uint8_t> digest,
                                             int salt_length = -1) const;

  Result<RsaPrivateComponents> Components() const;
  // Unencrypted PKCS#8 PEM. The text is secret.
  Result<std::string> ToPem() const;

 private:
  RsaPrivateKey(std::shared_ptr<const internal::KeyHandle> key, RsaPublicKey pub);
  static Result<RsaPrivateKey> fromHandle(std::shared_ptr<const internal::KeyHandle> key);
  std::shared_ptr<const internal::KeyHandle> key_;
  RsaPublicKey public_;
};

}  // namespace kovra::crypto

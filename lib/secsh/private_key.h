// Signing keys: the PrivateKey interface that every signing key implements
// (the local RSA and ECDSA keys here, and keys whose signatures are made
// elsewhere, such as the agent's principal keys signed by the CA), and the
// generators of the agents' ephemeral keys.
//
// A private key is created once and never changed; it lives in memory only
// and is owned by the agent that made it. Signing only reads the key and may
// run on several threads at once. Key material never reaches a log or an
// error text.
//
//   auto key = GenerateRsaKey(2048, id, "", "Kovra SSH ephemeral key");
//   Result<Bytes> blob = SignSsh(**key, "rsa-sha2-512", data);   // sign_ssh.h
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa.h"
#include "errors/error.h"
#include "secsh/buffer.h"
#include "secsh/public_key.h"
#include "secsh/signature_algorithm.h"

namespace kovra::secsh {

// Options of PrivateKey::Sign: the digest that was computed, and for RSA
// whether to use PSS (salt length -1: the digest length) instead of
// PKCS#1 v1.5. ECDSA ignores the padding fields.
struct SignerOptions {
  crypto::DigestAlgorithm hash = crypto::DigestAlgorithm::kSha256;
  bool pss = false;
  int pss_salt_length = -1;
};

class PrivateKey {
 public:
  virtual ~PrivateKey() = default;

  // The public half in the form the cryptographic layer works with.
  virtual Result<NativePublicKey> Public() const = 0;
  // The public key, carrying the same three labels. Never null for the local
  // kinds.
  virtual PublicKeyPtr GetPublicKey() const = 0;
  // A signature of `digest` in the cryptographic library's standard form
  // (RSA: the signature bytes; ECDSA: DER SEQUENCE of r and s). The system's
  // secure random source is used wherever randomness is needed.
  virtual Result<Bytes> Sign(ByteView digest, const SignerOptions& opts) const = 0;
  // The raw signature of `data` under `alg` (not yet an SSH blob).
  virtual Result<Bytes> SignData(SignatureAlgorithm alg, ByteView data) const = 0;
};

using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// An RSA key; its SSH type is always "ssh-rsa".
class RsaPrivateKey final : public PrivateKey {
 public:
  static Result<std::shared_ptr<const RsaPrivateKey>> New(std::string id, std::string group_id,
                                                          std::string comment, crypto::RsaPrivateKey key);

  const std::string& ID() const { return public_->ID(); }
  const std::string& GroupID() const { return public_->GroupID(); }
  const std::string& Type() const { return public_->Type(); }
  const std::string& Comment() const { return public_->Comment(); }
  const crypto::RsaPrivateKey& Key() const { return key_; }

  Result<NativePublicKey> Public() const override { return key_.Public(); }
  PublicKeyPtr GetPublicKey() const override { return public_; }
  Result<Bytes> Sign(ByteView digest, const SignerOptions& opts) const override;
  // ComputeRsaDigest, then SignHash. Any non-RSA scheme fails with
  // "Invalid signature algorithm %s for RSA key".
  Result<Bytes> SignData(SignatureAlgorithm alg, ByteView data) const override;
  // RSASSA-PKCS1-v1_5 over a digest of the scheme's hash (blinded); the
  // result has the byte length of the modulus.
  Result<Bytes> SignHash(SignatureAlgorithm alg, ByteView digest) const;

  // "%d %s %s": key size in bits, fingerprint, comment.
  std::string String() const;

 private:
  RsaPrivateKey(crypto::RsaPrivateKey key, std::shared_ptr<const secsh::RsaPublicKey> pub)
      : key_(std::move(key)), public_(std::move(pub)) {}
  crypto::RsaPrivateKey key_;
  std::shared_ptr<const secsh::RsaPublicKey> public_;
};

// An ECDSA key on one of the curves "nistp224", "nistp256", "nistp384",
// "nistp521".
class EcdsaPrivateKey final : public PrivateKey {
 public:
  // Fails with "Invalid ECDSA key type %s" when the curve identifier is not
  // one of the four or does not name the key's curve.
  static Result<std::shared_ptr<const EcdsaPrivateKey>> New(std::string id, std::string group_id,
                                                            std::string curve_id, std::string comment,
                                                            crypto::EcdsaPrivateKey key);

  const std::string& ID() const { return public_->ID(); }
  const std::string& GroupID() const { return public_->GroupID(); }
  // The curve identifier, e.g. "nistp521".
  const std::string& Type() const { return public_->EcdsaType(); }
  const std::string& Comment() const { return public_->Comment(); }
  const crypto::EcdsaPrivateKey& Key() const { return key_; }

  Result<NativePublicKey> Public() const override { return key_.Public(); }
  PublicKeyPtr GetPublicKey() const override { return public_; }
  // DER SEQUENCE { r, s } over the digest.
  Result<Bytes> Sign(ByteView digest, const SignerOptions& opts) const override;
  // Only "SHA2withECDSA" ("Invalid signature algorithm %s for ECDSA key"
  // otherwise): computeEcdsaDigest for the key's curve, then SignHash.
  Result<Bytes> SignData(SignatureAlgorithm alg, ByteView data) const override;
  // ECDSA over the digest with a fresh nonce, in the layout of
  // MarshalEcdsaSignature. The algorithm is not looked at.
  Result<Bytes> SignHash(SignatureAlgorithm alg, ByteView digest) const;

 private:
  EcdsaPrivateKey(crypto::EcdsaPrivateKey key, std::shared_ptr<const secsh::EcdsaPublicKey> pub)
      : key_(std::move(key)), public_(std::move(pub)) {}
  crypto::EcdsaPrivateKey key_;
  std::shared_ptr<const secsh::EcdsaPublicKey> public_;
};

// A new RSA key of `bits` bits, public exponent 65537, from the system's
// secure random source; or the generator's error.
Result<std::shared_ptr<const RsaPrivateKey>> GenerateRsaKey(int bits, std::string id, std::string group_id,
                                                            std::string comment);
// A new ECDSA key on the curve named by `curve_id`; an identifier outside
// the four fails with "Invalid ECDSA key type %s".
Result<std::shared_ptr<const EcdsaPrivateKey>> GenerateEcdsaKey(std::string id, std::string group_id,
                                                                std::string comment, std::string_view curve_id);

}  // namespace kovra::secsh

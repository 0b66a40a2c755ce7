// SSH public keys: the PublicKey interface and its four kinds (RSA, DSA,
// ECDSA, Ed25519), their SSH blobs (RFC 4253 6.6, RFC 5656 3.1, RFC 8709),
// the decoder of any key or certificate blob, and the SHA-256 fingerprint
// that identifies a key in the agent's key table.
//
// Every key carries three labels that never come from the key material: an
// identifier, a group identifier and a comment. Keys are immutable; share
// them as PublicKeyPtr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto/ecdsa.h"
#include "crypto/rsa.h"
#include "errors/error.h"
#include "secsh/buffer.h"

namespace kovra::secsh {

// A public key in the form the cryptographic layer works with. Kinds the
// layer has no key object for are named by their algorithm only.
struct OtherNativeKey {
  std::string kind;  // e.g. "DSA", "ED25519"
};
using NativePublicKey =
    std::variant<crypto::RsaPublicKey, crypto::EcdsaPublicKey, OtherNativeKey>;

class PublicKey {
 public:
  virtual ~PublicKey() = default;

  const std::string& Comment() const { return comment_; }
  const std::string& GroupID() const { return group_id_; }
  const std::string& ID() const { return id_; }
  // The key material for the cryptographic layer.
  virtual Result<NativePublicKey> Native() const = 0;
  // The SSH key blob.
  virtual Result<Bytes> Serialize() const = 0;
  // The key-specific middle part of an OpenSSH certificate.
  virtual Status SerializeOpenSshCert(Writer& w) const = 0;
  // Key size in bits.
  virtual int Size() const = 0;
  // SSH key type name, e.g. "ssh-rsa".
  virtual const std::string& Type() const = 0;
  // "group:id (fingerprint)", or "id (fingerprint)" without a group.
  std::string String() const;

 protected:
  PublicKey(std::string id, std::string group_id, std::string comment)
      : id_(std::move(id)), group_id_(std::move(group_id)), comment_(std::move(comment)) {}

 private:
  std::string id_;
  std::string group_id_;
  std::string comment_;
};

using PublicKeyPtr = std::shared_ptr<const PublicKey>;

class RsaPublicKey final : public PublicKey {
 public:
  RsaPublicKey(BigInt e, BigInt n, std::string id, std::string group_id, std::string comment);
  const BigInt& E() const { return e_; }
  const BigInt& N() const { return n_; }

  Result<NativePublicKey> Native() const override;
  Result<Bytes> Serialize() const override;
  Status SerializeOpenSshCert(Writer& w) const override;
  int Size() const override { return static_cast<int>(n_.BitLen()); }
  const std::string& Type() const override;

 private:
  BigInt e_, n_;
};

class DsaPublicKey final : public PublicKey {
 public:
  DsaPublicKey(BigInt p, BigInt q, BigInt g, BigInt y, std::string id, std::string group_id,
               std::string comment);
  const BigInt& P() const { return p_; }
  const BigInt& Q() const { return q_; }
  const BigInt& G() const { return g_; }
  const BigInt& Y() const { return y_; }

  Result<NativePublicKey> Native() const override;
  Result<Bytes> Serialize() const override;
  Status SerializeOpenSshCert(Writer& w) const override;
  int Size() const override { return static_cast<int>(p_.BitLen()); }
  const std::string& Type() const override;

 private:
  BigInt p_, q_, g_, y_;
};

class EcdsaPublicKey final : public PublicKey {
 public:
  // `curve_id` is one of "nistp224", "nistp256", "nistp384", "nistp521" and
  // names the curve of `key`; use makeEcdsaPublicKey.
  EcdsaPublicKey(std::string curve_id, crypto::EcdsaPublicKey key, std::string id,
                 std::string group_id, std::string comment);
  // The curve identifier, e.g. "nistp256".
  const std::string& EcdsaType() const { return curve_id_; }
  const crypto::EcdsaPublicKey& Key() const { return key_; }

  Result<NativePublicKey> Native() const override { return key_; }
  Result<Bytes> Serialize() const override;
  Status SerializeOpenSshCert(Writer& w) const override;
  int Size() const override;
  const std::string& Type() const override { return type_; }

 private:
  std::string curve_id_;
  std::string type_;
  crypto::EcdsaPublicKey key_;
};

class Ed25519PublicKey final : public PublicKey {
 public:
  Ed25519PublicKey(Bytes raw, std::string id, std::string group_id, std::string comment);
  const Bytes& Raw() const { return raw_; }

  Result<NativePublicKey> Native() const override { return OtherNativeKey{"ED25519"}; }
  Result<Bytes> Serialize() const override;
  // Fails with "Not implemented": there are no Ed25519 certificates here.
  Status SerializeOpenSshCert(Writer& w) const override;
  int Size() const override { return 256; }
  const std::string& Type() const override;

 private:
  Bytes raw_;
};

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key blob
// (43 characters).
std::string Fingerprint(const PublicKey& key);

// The agent's identity entry: string key blob, then string comment.
Result<Bytes> AgentSerializePublicKey(const PublicKey& key);

// An RSA or ECDSA key of the cryptographic layer; any other kind fails with
// "Unsupported public key type %s".
Result<PublicKeyPtr> NewPublicKey(const NativePublicKey& native, std::string id,
                                  std::string group_id, std::string comment);

// Never fails; e and n are big-endian magnitudes (leading zeros harmless).
std::shared_ptr<const RsaPublicKey> MakeRsaPublicKey(ByteView e, ByteView n, std::string id,
                                                     std::string group_id, std::string comment);

// The largest RSA modulus a decoder takes, as OpenSSH: 16384 bits.
inline constexpr size_t kMaxRsaModulusBits = 16384;
// Reads the e and n strings of an RSA key or certificate blob. A modulus
// above kMaxRsaModulusBits fails with "Invalid RSA key: modulus larger than
// 16384 bits".
Result<std::shared_ptr<const RsaPublicKey>> ReadRsaPublicKey(Reader& r, std::string id, std::string group_id,
                                                             std::string comment);
// Type name "ecdsa-sha2-" + curve_id. Fails with "Unsupported ECDSA key type:
// %s" when the identifier is not one of the four or does not name the
// key's curve.
Result<std::shared_ptr<const EcdsaPublicKey>> MakeEcdsaPublicKey(
    std::string_view curve_id, crypto::EcdsaPublicKey key, std::string id, std::string group_id,
    std::string comment);

// The one entry point for key and certificate blobs from the outside. A
// certificate blob yields the key it certifies.
Result<PublicKeyPtr> DecodePublicKey(ByteView blob, std::string id, std::string group_id,
                                     std::string comment);
Result<std::shared_ptr<const RsaPublicKey>> DecodeRsaPublicKey(ByteView blob, std::string id,
                                                               std::string group_id,
                                                               std::string comment);
Result<std::shared_ptr<const DsaPublicKey>> DecodeDsaPublicKey(ByteView blob, std::string id,
                                                               std::string group_id,
                                                               std::string comment);
Result<std::shared_ptr<const EcdsaPublicKey>> DecodeEcdsaPublicKey(ByteView blob, std::string id,
                                                                   std::string group_id,
                                                                   std::string comment);
Result<std::shared_ptr<const Ed25519PublicKey>> DecodeEd25519PublicKey(ByteView blob,
                                                                       std::string id,
                                                                       std::string group_id,
                                                                       std::string comment);

// The curve of an identifier ("nistp256" -> P-256), if it is one of the four.
std::optional<crypto::EcCurve> CurveOfIdentifier(std::string_view curve_id);
// The identifier of a curve (P-256 -> "nistp256").
std::string_view IdentifierOfCurve(crypto::EcCurve curve);

// An ECDSA key from a curve identifier and an uncompressed SEC 1 point.
// Fails with "Unsupported ECDSA key type: %s" for an identifier outside the
// four, and with an error when the point is not on the curve.
Result<std::shared_ptr<const EcdsaPublicKey>> EcdsaKeyFromPoint(std::string_view curve_id,
                                                                ByteView point, std::string id,
                                                                std::string group_id,
                                                                std::string comment);

}  // namespace kovra::secsh

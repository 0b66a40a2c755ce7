/*
 * Pairs private keys of the cryptographic layer with their SSH public keys and signs with them.
 * The generators make the key material and hand it to New, which derives the public half from the
 * private one, so the two cannot drift apart afterwards. SignData hashes the data and passes the
 * digest to SignHash, while Sign takes a finished digest and answers in the library's standard
 * form. A step that fails ends the call, and its error goes back in the Result.
 */
#include "secsh/private_key.h"

#include <fmt/format.h>

#include "secsh/key_types.h"

namespace kovra::secsh {

// --- RsaPrivateKey ---

Result<std::shared_ptr<const RsaPrivateKey>> RsaPrivateKey::New(std::string id, std::string group_id,
                                                                std::string comment, crypto::RsaPrivateKey key) {
  // The labels are stored only in the public half; ID, GroupID and Comment of the private key read
  // them from there.
  auto pub = MakeRsaPublicKey(key.Public().E(), key.Public().N(), std::move(id), std::move(group_id),
                              std::move(comment));
  if (!pub) return Fail("invalid RSA key");
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new here.
  return std::shared_ptr<const RsaPrivateKey>(new RsaPrivateKey(std::move(key), std::move(pub)));
}

Result<Bytes> RsaPrivateKey::Sign(ByteView digest, const SignerOptions& opts) const {
  // The digest must have been made with opts.hash, since both paddings depend on which hash was
  // used.
  if (opts.pss) return key_.SignDigestPss(opts.hash, digest, opts.pss_salt_length);
  return key_.SignDigest(opts.hash, digest);
}

Result<Bytes> RsaPrivateKey::SignData(SignatureAlgorithm alg, ByteView data) const {
  auto digest = ComputeRsaDigest(alg, data);
  if (!digest) return std::unexpected(digest.error());
  return SignHash(alg, *digest);
}

// The scheme serves only to find the hash that PKCS#1 v1.5 encodes beside the digest, so the
// digest must come from that same hash.
Result<Bytes> RsaPrivateKey::SignHash(SignatureAlgorithm alg, ByteView digest) const {
  auto hash = ResolveHashAlgorithm(alg);
  if (!hash) return std::unexpected(hash.error());
  return key_.SignDigest(*hash, digest);
}

std::string RsaPrivateKey::String() const {
  return fmt::format("{} {} {}", key_.Bits(), Fingerprint(*public_), public_->Comment());
}

// --- EcdsaPrivateKey ---

Result<std::shared_ptr<const EcdsaPrivateKey>> EcdsaPrivateKey::New(std::string id, std::string group_id,
                                                                    std::string curve_id, std::string comment,
                                                                    crypto::EcdsaPrivateKey key) {
  auto curve = CurveOfIdentifier(curve_id);
  // A known identifier is not enough: "nistp256" with a P-384 key is refused too, because the SSH
  // type name and the digest are both chosen by the identifier.
  if (!curve || *curve != key.Curve()) return Fail(fmt::format("Invalid ECDSA key type {}", curve_id));
  // The public half is taken from key before key is moved into the new object below; the order
  // matters.
  auto pub = MakeEcdsaPublicKey(curve_id, key.Public(), std::move(id), std::move(group_id), std::move(comment));
  if (!pub) return std::unexpected(pub.error());
  return std::shared_ptr<const EcdsaPrivateKey>(new EcdsaPrivateKey(std::move(key), std::move(*pub)));
}

Result<Bytes> EcdsaPrivateKey::Sign(ByteView digest, const SignerOptions&) const {
  return key_.SignDigestDer(digest);
}

Result<Bytes> EcdsaPrivateKey::SignData(SignatureAlgorithm alg, ByteView data) const {
  // SignHash ignores its algorithm, so a wrong scheme has to be caught here.
  if (alg != SignatureAlgorithm::kSha2WithEcdsa) {
    return Fail(fmt::format("Invalid signature algorithm {} for ECDSA key", SignatureAlgorithmName(alg)));
  }
  // Type() is the bare curve identifier such as "nistp521", not the full SSH type name; the digest
  // is chosen by curve.
  auto digest = ComputeEcdsaDigest(Type(), data);
  if (!digest) return std::unexpected(digest.error());
  return SignHash(alg, *digest);
}

// Signs the same kind of digest as Sign, but takes r and s separately to lay them out for SSH
// instead of DER.
Result<Bytes> EcdsaPrivateKey::SignHash(SignatureAlgorithm, ByteView digest) const {
  auto sig = key_.SignDigest(digest);
  if (!sig) return std::unexpected(sig.error());
  return MarshalEcdsaSignature(sig->r, sig->s);
}

// --- generators ---

Result<std::shared_ptr<const RsaPrivateKey>> GenerateRsaKey(int bits, std::string id, std::string group_id,
                                                            std::string comment) {
  auto key = crypto::RsaPrivateKey::Generate(bits);
  if (!key) return std::unexpected(key.error());
  return RsaPrivateKey::New(std::move(id), std::move(group_id), std::move(comment), std::move(*key));
}

Result<std::shared_ptr<const EcdsaPrivateKey>> GenerateEcdsaKey(std::string id, std::string group_id,
                                                                std::string comment, std::string_view curve_id) {
  // The curve is needed before there is a key to generate, so the identifier is resolved here,
  // although New checks it again against the finished key.
  auto curve = CurveOfIdentifier(curve_id);
  if (!curve) return Fail(fmt::format("Invalid ECDSA key type {}", curve_id));
  auto key = crypto::EcdsaPrivateKey::Generate(*curve);
  if (!key) return std::unexpected(key.error());
  return EcdsaPrivateKey::New(std::move(id), std::move(group_id), std::string(curve_id), std::move(comment),
                              std::move(*key));
}

}  // namespace kovra::secsh

/*
 * Checks an SSH signature blob against a public key. The algorithm name is read from the blob
 * first, then the signature bytes, and the name selects the RSA, ECDSA or Ed25519 branch. Each
 * branch makes sure that the key is of the fitting class before it calls the cryptographic layer.
 * Decoding errors are passed on unchanged.
 */
#include "secsh/verify_ssh.h"

#include <fmt/format.h>

#include "crypto/ed25519.h"
#include "secsh/key_types.h"

namespace kovra::secsh {
namespace {

Error mismatch(std::string_view algorithm, const PublicKey& key) {
  return Error::New(fmt::format("Signature algorithm {} does not match key type {}", algorithm, key.Type()));
}

}  // namespace

Status VerifySsh(const PublicKey& key, ByteView data, ByteView signature_blob) {
  Reader blob(signature_blob);
  auto algorithm = blob.ReadText();
  if (!algorithm) return std::unexpected(algorithm.error());
  auto signature = blob.ReadStringView();
  if (!signature) return std::unexpected(signature.error());

  // Three names share one kind of key, so the test is on the key's class and not on its type name.
  if (*algorithm == kKeyTypeRsa || *algorithm == kSigRsaSha256 || *algorithm == kSigRsaSha512) {
    const auto* rsa = dynamic_cast<const RsaPublicKey*>(&key);
    if (rsa == nullptr) return std::unexpected(mismatch(*algorithm, key));
    auto native = rsa->Native();
    if (!native) return std::unexpected(native.error());
    // The digest follows the name in the blob; what remains after the two SHA-2 names is SHA-1.
    const crypto::DigestAlgorithm digest = *algorithm == kSigRsaSha512   ? crypto::DigestAlgorithm::kSha512
                                           : *algorithm == kSigRsaSha256 ? crypto::DigestAlgorithm::kSha256
                                                                         : crypto::DigestAlgorithm::kSha1;
    return std::get<crypto::RsaPublicKey>(*native).Verify(digest, data, *signature);
  }
  if (algorithm->starts_with(kEcdsaTypePrefix)) {
    const auto* ecdsa = dynamic_cast<const EcdsaPublicKey*>(&key);
    // The exact comparison also ties the curve: a nistp256 signature is refused for a nistp384
    // key, although both names have the prefix.
    if (ecdsa == nullptr || ecdsa->Type() != *algorithm) return std::unexpected(mismatch(*algorithm, key));
    // For ECDSA the signature string is itself a sequence, r and then s, so it needs a second
    // reader.
    Reader values(*signature);
    auto r = values.ReadBigInt();
    if (!r) return std::unexpected(r.error());
    auto s = values.ReadBigInt();
    if (!s) return std::unexpected(s.error());
    const crypto::EcdsaSignature sig{r->Magnitude(), s->Magnitude()};
    return ecdsa->Key().Verify(crypto::CurveDigest(ecdsa->Key().Curve()), data, sig);
  }
  if (*algorithm == kKeyTypeEd25519) {
    const auto* ed25519 = dynamic_cast<const Ed25519PublicKey*>(&key);
    if (ed25519 == nullptr) return std::unexpected(mismatch(*algorithm, key));
    return crypto::VerifyEd25519(ed25519->Raw(), data, *signature);
  }
  return Fail(fmt::format("Unsupported signature algorithm {}", *algorithm));
}

}  // namespace kovra::secsh

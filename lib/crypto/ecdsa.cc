/*
 * Implements ECDSA keys and signatures on OpenSSL's EVP_PKEY. Public keys parsed from DER are
 * reduced to their point and rebuilt by FromPoint, so both ways in pass the same validation.
 * Private keys, whether generated, assembled or loaded from PEM, end in fromHandle, which reads
 * the curve and the point back from the library key. Signing and verifying work on the DER form of
 * a signature; the variants that use r and s convert around it.
 */
#include "crypto/ecdsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "crypto/openssl_util.h"

namespace kovra::crypto {
namespace {

using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The library's group name of each curve.
const char* groupName(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224: return "secp224r1";
    case EcCurve::kP256: return "prime256v1";
    case EcCurve::kP384: return "secp384r1";
    case EcCurve::kP521: return "secp521r1";
  }
  // Reached only for a value outside the enum.
  return "";
}

Result<EcCurve> keyCurve(const EVP_PKEY* pkey) {
  char name[64] = {};
  size_t len = 0;
  // The type test comes first, so an RSA key, for example, is refused before its group is asked
  // for.
  if (!EVP_PKEY_is_a(pkey, "EC") ||
      EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) {
    LibraryErrorText();
    return Fail("not an ECDSA key on a named curve");
  }
  auto curve = CurveFromName(name);
  if (!curve) return Fail("unsupported elliptic curve");
  return *curve;
}

// The uncompressed point of a key, whatever form it was given in.
std::vector<uint8_t> keyPoint(const EVP_PKEY* pkey, EcCurve curve) {
  const size_t size = CurveByteSize(curve);
  BIGNUM* rx = nullptr;
  BIGNUM* ry = nullptr;
  // Given a null pointer, the call allocates a BIGNUM that the caller must free. On failure the
  // pointer stays null, so the test below covers both calls without looking at their results.
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &rx);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &ry);
  BnPtr x(rx), y(ry);
  if (!x || !y) {
    LibraryErrorText();
    // An empty vector signals failure: fromHandle tests for it, and FromPoint refuses it by its
    // size.
    return {};
  }
  std::vector<uint8_t> point(1 + 2 * size);
  point[0] = 0x04;
  // Padding on the left keeps both coordinates at fixed offsets even when one has leading zero
  // bytes. A P-256 point is 1 + 32 + 32 = 65 bytes, a P-521 point 133.
  BN_bn2binpad(x.get(), point.data() + 1, static_cast<int>(size));
  BN_bn2binpad(y.get(), point.data() + 1 + size, static_cast<int>(size));
  return point;
}

}  // namespace

Result<std::vector<uint8_t>> EcdsaSignatureToDer(const EcdsaSignature& sig) {
  EcdsaSigPtr s(ECDSA_SIG_new());
  BnPtr r_bn = BytesToBn(sig.r), s_bn = BytesToBn(sig.s);
  if (!s || !r_bn || !s_bn || ECDSA_SIG_set0(s.get(), r_bn.get(), s_bn.get()) != 1) {
    return std::unexpected(LibraryError("encoding ECDSA signature"));
  }
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. Releasing them earlier
  // would leak them on failure; not releasing them would free them twice.
  r_bn.release();
  s_bn.release();
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which must go back through
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) return std::unexpected(LibraryError("encoding ECDSA signature"));
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Result<EcdsaSignature> EcdsaSignatureFromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EcdsaSigPtr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // The parser moves p to the end of what it read, so any bytes after the signature make it
  // invalid.
  if (!s || p != der.data() + der.size()) {
    LibraryErrorText();
    return Fail("invalid ECDSA signature DER");
  }
  // The get0 results still belong to s, so they are converted before s is freed.
  return EcdsaSignature{BnToBytes(ECDSA_SIG_get0_r(s.get())), BnToBytes(ECDSA_SIG_get0_s(s.get()))};
}

// --- EcdsaPublicKey ---

EcdsaPublicKey::EcdsaPublicKey(std::shared_ptr<const internal::KeyHandle> key, EcCurve curve,
                               std::vector<uint8_t> point)
    : key_(std::move(key)), curve_(curve), point_(std::move(point)) {}

Result<EcdsaPublicKey> EcdsaPublicKey::FromPoint(EcCurve curve, std::span<const uint8_t> point) {
  const size_t size = CurveByteSize(curve);
  // The size is tested first, so point[0] is not read from an empty span.
  if (point.size() != 1 + 2 * size || point[0] != 0x04) return Fail("invalid elliptic curve point encoding");
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return std::unexpected(LibraryError("invalid ECDSA key"));
  }
  // The builder keeps only pointers to the pushed strings until this call copies them, so point
  // must stay valid up to here.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    LibraryErrorText();
    return Fail("elliptic curve point is not on the curve");
  }
  // raw is set only by a successful fromdata; from here on pkey frees it.
  PkeyPtr pkey(raw);
  // Full public key validation: on the curve, not infinity, of the group order.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    LibraryErrorText();
    return Fail("elliptic curve point is not on the curve");
  }
  return EcdsaPublicKey(std::make_shared<internal::KeyHandle>(std::move(pkey)), curve,
                        std::vector<uint8_t>(point.begin(), point.end()));
}

Result<EcdsaPublicKey> EcdsaPublicKey::FromDer(std::span<const uint8_t> spki) {
  const unsigned char* p = spki.data();
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  // As with signatures, p must reach the end of the input, so trailing bytes are refused.
  if (!pkey || p != spki.data() + spki.size()) return std::unexpected(LibraryError("invalid public key DER"));
  auto curve = keyCurve(pkey.get());
  if (!curve) return std::unexpected(curve.error());
  // Rebuilding from the coordinates runs the full check and stores the point uncompressed, even
  // when the DER held the compressed form.
  return FromPoint(*curve, keyPoint(pkey.get(), *curve));
}

// X and Y are views into point_, valid only while this key object lives. On P-256, X covers bytes
// 1 to 32 and Y bytes 33 to 64.
std::span<const uint8_t> EcdsaPublicKey::X() const {
  return std::span<const uint8_t>(point_).subspan(1, CurveByteSize(curve_));
}

std::span<const uint8_t> EcdsaPublicKey::Y() const {
  return std::span<const uint8_t>(point_).subspan(1 + CurveByteSize(curve_));
}

Status EcdsaPublicKey::VerifyDigestDer(std::span<const uint8_t> digest, std::span<const uint8_t> der) const {
  // The context holds the state of one operation, so each call makes its own and the shared key is
  // not changed.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    return std::unexpected(LibraryError("ECDSA verification failed"));
  }
  // Only 1 means a match. A mismatch gives 0 and malformed input may give a negative value; both
  // end in the same error.
  if (EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) != 1) {
    LibraryErrorText();
    return Fail("ECDSA signature verification failed");
  }
  return {};
}

Status EcdsaPublicKey::VerifyDigest(std::span<const uint8_t> digest, const EcdsaSignature& sig) const {
  auto der = EcdsaSignatureToDer(sig);
  if (!der) return std::unexpected(der.error());
  return VerifyDigestDer(digest, *der);
}

Status EcdsaPublicKey::Verify(DigestAlgorithm alg, std::span<const uint8_t> message,
                              const EcdsaSignature& sig) const {
  return VerifyDigest(Digest(alg, message), sig);
}

Result<std::vector<uint8_t>> EcdsaPublicKey::ToDer() const {
  return PublicKeyToDer(key_->pkey.get());
}

// --- EcdsaPrivateKey ---

EcdsaPrivateKey::EcdsaPrivateKey(std::shared_ptr<const internal::KeyHandle> key, EcdsaPublicKey pub)
    : key_(std::move(key)), public_(std::move(pub)) {}

// Common last step for private keys. It refuses anything that is not an EC key on a supported
// curve, so the callers need no such check.
Result<EcdsaPrivateKey> EcdsaPrivateKey::fromHandle(std::shared_ptr<const internal::KeyHandle> key) {
  auto curve = keyCurve(key->pkey.get());
  if (!curve) return std::unexpected(curve.error());
  std::vector<uint8_t> point = keyPoint(key->pkey.get(), *curve);
  if (point.empty()) return Fail("invalid ECDSA key");
  // The public key takes its own reference before key is moved on the next line. Both halves share
  // one handle, so a copy of Public() keeps the whole pair in memory.
  EcdsaPublicKey pub(key, *curve, std::move(point));
  return EcdsaPrivateKey(std::move(key), std::move(pub));
}

Result<EcdsaPrivateKey> EcdsaPrivateKey::Generate(EcCurve curve) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The group can be set only after keygen_init, and must be set before the key is generated.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), groupName(curve)) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(LibraryError("ECDSA key generation failed"));
  }
  return fromHandle(std::make_shared<internal::KeyHandle>(PkeyPtr(raw)));
}

Result<EcdsaPrivateKey> EcdsaPrivateKey::FromComponents(EcCurve curve, std::span<const uint8_t> scalar,
                                                        std::span<const uint8_t> point) {
  // The builder refers to this number until OSSL_PARAM_BLD_to_param runs, so priv must outlive
  // that call.
  SecretBnPtr priv = SecretBytesToBn(scalar);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!priv || !bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
    return std::unexpected(LibraryError("invalid ECDSA key"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The outcome is stored instead of returned at once, so that the parameters, which contain the
  // private scalar, are cleared on failure as well.
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1;
  ClearParams(params.get());
  if (!ok) return std::unexpected(LibraryError("invalid ECDSA key"));
  PkeyPtr pkey(raw);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // Confirms that the point is the scalar times the generator, so a scalar and a point from
  // different keys are refused.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return std::unexpected(LibraryError("invalid ECDSA key"));
  }
  return fromHandle(std::make_shared<internal::KeyHandle>(std::move(pkey)));
}

Result<EcdsaPrivateKey> EcdsaPrivateKey::FromPem(std::string_view pem) {
  auto pkey = ReadPrivateKeyPem(pem);
  if (!pkey) return std::unexpected(pkey.error());
  // The PEM may hold another kind of key; fromHandle turns that into an error.
  return fromHandle(std::make_shared<internal::KeyHandle>(std::move(*pkey)));
}

Result<std::vector<uint8_t>> EcdsaPrivateKey::SignDigestDer(std::span<const uint8_t> digest) const {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return std::unexpected(LibraryError("ECDSA signing failed"));
  // EVP_PKEY_get_size gives the largest DER signature, 72 bytes on P-256. The real length varies
  // with r and s, so len goes in as the capacity, comes back as the size used, and the buffer is
  // cut to it.
  std::vector<uint8_t> sig(static_cast<size_t>(EVP_PKEY_get_size(key_->pkey.get())));
  size_t len = sig.size();
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(LibraryError("ECDSA signing failed"));
  }
  sig.resize(len);
  return sig;
}

Result<EcdsaSignature> EcdsaPrivateKey::SignDigest(std::span<const uint8_t> digest) const {
  auto der = SignDigestDer(digest);
  if (!der) return std::unexpected(der.error());
  return EcdsaSignatureFromDer(*der);
}

Result<std::vector<uint8_t>> EcdsaPrivateKey::Scalar() const {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key_->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return std::unexpected(LibraryError("ECDSA key components unavailable"));
  }
  SecretBnPtr priv(raw);
  // Padding gives each scalar of a curve the same length, 66 bytes on P-521, whatever its value.
  return BnToPaddedBytes(priv.get(), CurveByteSize(Curve()));
}

Result<std::string> EcdsaPrivateKey::ToPem() const { return WritePrivateKeyPem(key_->pkey.get()); }

}  // namespace kovra::crypto

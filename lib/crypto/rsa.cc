#include "crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/openssl_util.h"

namespace kovra::crypto {
namespace {

// Removes leading zero bytes of a magnitude.
std::vector<uint8_t> minimal(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return {b.begin() + static_cast<std::ptrdiff_t>(i), b.end()};
}

Result<PkeyPtr> keyFromParams(const OSSL_PARAM* params, int selection) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return std::unexpected(LibraryError("invalid RSA key"));
  }
  return PkeyPtr(raw);
}

PkeyCtxPtr signContext(const EVP_PKEY* pkey, DigestAlgorithm alg, int padding) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(pkey), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), FetchDigest(alg)) != 1) {
    return nullptr;
  }
  return ctx;
}

Status checkDigestLength(DigestAlgorithm alg, std::span<const uint8_t> digest) {
  if (digest.size() != DigestSize(alg)) return Fail("digest length does not match the hash algorithm");
  return {};
}

Result<std::vector<uint8_t>> runSign(EVP_PKEY_CTX* ctx, size_t size, std::span<const uint8_t> digest) {
  std::vector<uint8_t> sig(size);
  size_t len = sig.size();
  if (EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(LibraryError("RSA signing failed"));
  }
  sig.resize(len);
  return sig;
}

}  // namespace

// --- RsaPublicKey ---

RsaPublicKey::RsaPublicKey(std::shared_ptr<const internal::KeyHandle> key, std::vector<uint8_t> n,
                           std::vector<uint8_t> e)
    : key_(std::move(key)), n_(std::move(n)), e_(std::move(e)) {}

Result<RsaPublicKey> RsaPublicKey::FromComponents(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  std::vector<uint8_t> mn = minimal(n), me = minimal(e);
  if (mn.empty() || me.empty()) return Fail("invalid RSA key: zero modulus or exponent");
  BnPtr bn_n = BytesToBn(mn), bn_e = BytesToBn(me);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return std::unexpected(LibraryError("invalid RSA key"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return std::unexpected(LibraryError("invalid RSA key"));
  auto pkey = keyFromParams(params.get(), EVP_PKEY_PUBLIC_KEY);
  if (!pkey) return std::unexpected(pkey.error());
  return RsaPublicKey(std::make_shared<internal::KeyHandle>(std::move(*pkey)), std::move(mn), std::move(me));
}

Result<RsaPublicKey> RsaPublicKey::FromDer(std::span<const uint8_t> spki) {
  const unsigned char* p = spki.data();
  PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (!pkey || p != spki.data() + spki.size()) return std::unexpected(LibraryError("invalid public key DER"));
  if (!EVP_PKEY_is_a(pkey.get(), "RSA")) return Fail("not an RSA public key");
  std::vector<uint8_t> n = GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  std::vector<uint8_t> e = GetBnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  return RsaPublicKey(std::make_shared<internal::KeyHandle>(std::move(pkey)), std::move(n), std::move(e));
}

const std::vector<uint8_t>& RsaPublicKey::N() const { return n_; }
const std::vector<uint8_t>& RsaPublicKey::E() const { return e_; }

int RsaPublicKey::Bits() const { return EVP_PKEY_get_bits(key_->pkey.get()); }

Status RsaPublicKey::VerifyDigest(DigestAlgorithm alg, std::span<const uint8_t> digest,
                                  std::span<const uint8_t> signature) const {
  if (auto st = checkDigestLength(alg, digest); !st) return st;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), FetchDigest(alg)) != 1) {
    return std::unexpected(LibraryError("RSA verification failed"));
  }
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    LibraryErrorText();  // clears the queue
    return Fail("RSA signature verification failed");
  }
  return {};
}

Status RsaPublicKey::Verify(DigestAlgorithm alg, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) const {
  return VerifyDigest(alg, Digest(alg, message), signature);
}

Result<std::vector<uint8_t>> RsaPublicKey::ToDer() const {
  return PublicKeyToDer(key_->pkey.get());
}

// --- RsaPrivateKey ---

RsaPrivateKey::RsaPrivateKey(std::shared_ptr<const internal::KeyHandle> key, RsaPublicKey pub)
    : key_(std::move(key)), public_(std::move(pub)) {}

Result<RsaPrivateKey> RsaPrivateKey::fromHandle(std::shared_ptr<const internal::KeyHandle> key) {
  if (!EVP_PKEY_is_a(key->pkey.get(), "RSA")) return Fail("not an RSA private key");
  std::vector<uint8_t> n = GetBnParam(key->pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  std::vector<uint8_t> e = GetBnParam(key->pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  if (n.empty() || e.empty()) return Fail("invalid RSA key");
  // The public half shares the key object: the library only reads its public
  // parameters when verifying or encoding a public key.
  RsaPublicKey pub(key, std::move(n), std::move(e));
  return RsaPrivateKey(std::move(key), std::move(pub));
}

Result<RsaPrivateKey> RsaPrivateKey::Generate(int bits) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(LibraryError("RSA key generation failed"));
  }
  return fromHandle(std::make_shared<internal::KeyHandle>(PkeyPtr(raw)));
}

Result<RsaPrivateKey> RsaPrivateKey::FromComponents(const RsaPrivateComponents& c) {
  struct Item {
    const char* name;
    const std::vector<uint8_t>* value;
  };
  const Item items[] = {
      {OSSL_PKEY_PARAM_RSA_N, &c.n},          {OSSL_PKEY_PARAM_RSA_E, &c.e},
      {OSSL_PKEY_PARAM_RSA_D, &c.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &c.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &c.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &c.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &c.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &c.qinv},
  };
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::unexpected(LibraryError("invalid RSA key"));
  std::vector<SecretBnPtr> bns;  // must outlive OSSL_PARAM_BLD_to_param
  for (const Item& item : items) {
    if (item.value->empty()) return Fail("invalid RSA key: missing component");
    bns.push_back(SecretBytesToBn(*item.value));
    if (!bns.back() || OSSL_PARAM_BLD_push_BN(bld.get(), item.name, bns.back().get()) != 1) {
      return std::unexpected(LibraryError("invalid RSA key"));
    }
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return std::unexpected(LibraryError("invalid RSA key"));
  auto pkey = keyFromParams(params.get(), EVP_PKEY_KEYPAIR);
  ClearParams(params.get());
  if (!pkey) return std::unexpected(pkey.error());
  // Refuse inconsistent components rather than sign with them.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return std::unexpected(LibraryError("invalid RSA key"));
  }
  return fromHandle(std::make_shared<internal::KeyHandle>(std::move(*pkey)));
}

Result<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  auto pkey = ReadPrivateKeyPem(pem);
  if (!pkey) return std::unexpected(pkey.error());
  return fromHandle(std::make_shared<internal::KeyHandle>(std::move(*pkey)));
}

size_t RsaPrivateKey::SignatureSize() const { return static_cast<size_t>(EVP_PKEY_get_size(key_->pkey.get())); }

Result<std::vector<uint8_t>> RsaPrivateKey::SignDigest(DigestAlgorithm alg, std::span<const uint8_t> digest) const {
  if (auto st = checkDigestLength(alg, digest); !st) return std::unexpected(st.error());
  PkeyCtxPtr ctx = signContext(key_->pkey.get(), alg, RSA_PKCS1_PADDING);
  if (!ctx) return std::unexpected(LibraryError("RSA signing failed"));
  return runSign(ctx.get(), SignatureSize(), digest);
}

Result<std::vector<uint8_t>> RsaPrivateKey::Sign(DigestAlgorithm alg, std::span<const uint8_t> message) const {
  return SignDigest(alg, Digest(alg, message));
}

Result<std::vector<uint8_t>> RsaPrivateKey::SignDigestPss(DigestAlgorithm alg, std::span<const uint8_t> digest,
                                                         int salt_length) const {
  if (auto st = checkDigestLength(alg, digest); !st) return std::unexpected(st.error());
  PkeyCtxPtr ctx = signContext(key_->pkey.get(), alg, RSA_PKCS1_PSS_PADDING);
  if (!ctx || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), FetchDigest(alg)) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt_length < 0 ? RSA_PSS_SALTLEN_DIGEST : salt_length) != 1) {
    return std::unexpected(LibraryError("RSA signing failed"));
  }
  return runSign(ctx.get(), SignatureSize(), digest);
}

Result<RsaPrivateComponents> RsaPrivateKey::Components() const {
  const EVP_PKEY* k = key_->pkey.get();
  RsaPrivateComponents c{
      .n = GetBnParam(k, OSSL_PKEY_PARAM_RSA_N),
      .e = GetBnParam(k, OSSL_PKEY_PARAM_RSA_E),
      .d = GetBnParam(k, OSSL_PKEY_PARAM_RSA_D),
      .p = GetBnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
      .q = GetBnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2),
      .dp = GetBnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
      .dq = GetBnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2),
      .qinv = GetBnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
  };
  if (c.d.empty() || c.p.empty() || c.q.empty()) return Fail("RSA key components unavailable");
  return c;
}

Result<std::string> RsaPrivateKey::ToPem() const { return WritePrivateKeyPem(key_->pkey.get()); }

}  // namespace kovra::crypto

/*
 * Signs and verifies RSA signatures with libgcrypt and converts RSA keys between its S-expressions
 * and component, DER and PEM forms. Imported private keys pass through FromComponents, which
 * checks that the parts agree, and both import and generation finish in fromHandle. The library
 * orders the primes its own way, so FromComponents converts to that order and Components converts
 * back. Both signing schemes build a data expression that names the padding and then share
 * runSign.
 */
#include "crypto/rsa.h"

#include "crypto/der.h"
#include "crypto/gcrypt/gcrypt_util.h"
#include "crypto/key_der.h"

namespace kovra::crypto {
namespace {

using gcrypt::LibraryError;
using gcrypt::Mpi;
using gcrypt::MpiFromBytes;
using gcrypt::MpiToBytes;
using gcrypt::Sexp;
using gcrypt::SexpMpi;

// Drops leading zero bytes: 00 01 00 01 becomes 01 00 01, and a value of zero becomes empty.
std::vector<uint8_t> minimal(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return {b.begin() + static_cast<std::ptrdiff_t>(i), b.end()};
}

// The expressions below pair a hash name with the digest bytes, so the two must fit each other
// before either is used.
Status checkDigestLength(DigestAlgorithm alg, std::span<const uint8_t> digest) {
  if (digest.size() != DigestSize(alg)) return Fail("digest length does not match the hash algorithm");
  return {};
}

// a mod b, as a new MPI in secure memory.
Mpi mod(gcry_mpi_t a, gcry_mpi_t b) {
  Mpi r(gcry_mpi_snew(0));
  gcry_mpi_mod(r.get(), a, b);
  return r;
}

// The result goes to secure memory because it is taken from a secret prime. Callers pass a value
// of at least 1.
Mpi minusOne(gcry_mpi_t a) {
  Mpi r(gcry_mpi_snew(0));
  gcry_mpi_sub_ui(r.get(), a, 1);
  return r;
}

// a^-1 mod m, or nullptr when there is none.
Mpi inverse(gcry_mpi_t a, gcry_mpi_t m) {
  Mpi r(gcry_mpi_snew(0));
  // This call returns 0 when no inverse exists, the reverse of the library's error codes, where 0
  // means success.
  if (gcry_mpi_invm(r.get(), a, m) == 0) return nullptr;
  return r;
}

// The padding is already chosen by the data expression. The result is left-filled to size, because
// VerifyDigest accepts just the full modulus length: with a 2048-bit key, a value that fits in 255
// bytes still comes out as 256, with 00 in front.
Result<std::vector<uint8_t>> runSign(const internal::KeyHandle& key, size_t size, gcry_sexp_t data) {
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err = gcry_pk_sign(&raw, data, key.private_key.get()); err != 0) {
    return std::unexpected(LibraryError("RSA signing failed", err));
  }
  Sexp sig(raw);
  Mpi s = SexpMpi(sig.get(), "s");
  if (!s) return Fail("RSA signing failed");
  return MpiToBytes(s.get(), size);
}

}  // namespace

// --- RsaPublicKey ---

RsaPublicKey::RsaPublicKey(std::shared_ptr<const internal::KeyHandle> key, std::vector<uint8_t> n,
                           std::vector<uint8_t> e)
    : key_(std::move(key)), n_(std::move(n)), e_(std::move(e)) {}

Result<RsaPublicKey> RsaPublicKey::FromComponents(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  gcrypt::EnsureInitialised();
  // The stripped bytes are also what N() and E() return, so the same key gives the same bytes
  // whether or not the input had leading zeros. A value of zero becomes empty and is refused next.
  std::vector<uint8_t> mn = minimal(n), me = minimal(e);
  if (mn.empty() || me.empty()) return Fail("invalid RSA key: zero modulus or exponent");
  Mpi bn_n = MpiFromBytes(mn), bn_e = MpiFromBytes(me);
  gcry_sexp_t raw = nullptr;
  if (!bn_n || !bn_e) return Fail("invalid RSA key");
  if (gcry_error_t err = gcry_sexp_build(&raw, nullptr, "(public-key (rsa (n %m) (e %m)))", bn_n.get(), bn_e.get());
      err != 0) {
    return std::unexpected(LibraryError("invalid RSA key", err));
  }
  auto handle = std::make_shared<internal::KeyHandle>();
  handle->public_key.reset(raw);
  // The library reports 0 bits for a key it cannot use. The handle already owns the expression, so
  // returning here releases it.
  if (gcry_pk_get_nbits(raw) == 0) return Fail("invalid RSA key");
  return RsaPublicKey(std::move(handle), std::move(mn), std::move(me));
}

Result<RsaPublicKey> RsaPublicKey::FromDer(std::span<const uint8_t> spki) {
  auto info = keyder::ParsePublicKeyInfo(spki);
  if (!info) return std::unexpected(info.error());
  // The algorithm is checked before the key bits are parsed, since their layout depends on it.
  if (info->algorithm_oid != keyder::kRsaOid) return Fail("not an RSA public key");
  auto ne = keyder::ParseRsaPublicKey(info->key);
  if (!ne) return std::unexpected(ne.error());
  return FromComponents(ne->first, ne->second);
}

const std::vector<uint8_t>& RsaPublicKey::N() const { return n_; }
const std::vector<uint8_t>& RsaPublicKey::E() const { return e_; }

// The modulus length in bits as the library computes it, and the basis for the signature length.
int RsaPublicKey::Bits() const { return static_cast<int>(gcry_pk_get_nbits(key_->public_key.get())); }

Status RsaPublicKey::VerifyDigest(DigestAlgorithm alg, std::span<const uint8_t> digest,
                                  std::span<const uint8_t> signature) const {
  if (auto st = checkDigestLength(alg, digest); !st) return st;
  // A signature is exactly as long as the modulus.
  if (signature.size() != (static_cast<size_t>(Bits()) + 7) / 8) return Fail("RSA signature verification failed");
  gcry_sexp_t data_raw = nullptr, sig_raw = nullptr;
  // With the pkcs1 flag the library builds the PKCS #1 v1.5 padding itself from the hash name and
  // the digest, so the digest is passed bare.
  if (gcry_sexp_build(&data_raw, nullptr, "(data (flags pkcs1) (hash %s %b))", gcrypt::DigestSexpName(alg),
                      static_cast<int>(digest.size()), digest.data()) != 0 ||
      gcry_sexp_build(&sig_raw, nullptr, "(sig-val (rsa (s %b)))", static_cast<int>(signature.size()),
                      signature.data()) != 0) {
    // The first expression may exist when the second fails, and it has no owner yet. Releasing
    // null is allowed.
    gcry_sexp_release(data_raw);
    return Fail("RSA verification failed");
  }
  Sexp data(data_raw), sig(sig_raw);
  if (gcry_pk_verify(sig.get(), data.get(), key_->public_key.get()) != 0) {
    return Fail("RSA signature verification failed");
  }
  return {};
}

// Hashes the message with the same algorithm that is then named in the padding, so the two cannot
// differ.
Status RsaPublicKey::Verify(DigestAlgorithm alg, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) const {
  return VerifyDigest(alg, Digest(alg, message), signature);
}

Result<std::vector<uint8_t>> RsaPublicKey::ToDer() const { return keyder::RsaPublicKeyInfo(n_, e_); }

// --- RsaPrivateKey ---

RsaPrivateKey::RsaPrivateKey(std::shared_ptr<const internal::KeyHandle> key, RsaPublicKey pub)
    : key_(std::move(key)), public_(std::move(pub)) {}

// Wraps a handle whose private and public expressions are both set. The modulus and exponent are
// read from the private one, and the handle is copied for the public half before being moved into
// the result.
Result<RsaPrivateKey> RsaPrivateKey::fromHandle(std::shared_ptr<const internal::KeyHandle> key) {
  Mpi n = SexpMpi(key->private_key.get(), "n"), e = SexpMpi(key->private_key.get(), "e");
  if (!n || !e) return Fail("invalid RSA key");
  // The public half shares the handle: it reads only the public key.
  RsaPublicKey pub(key, MpiToBytes(n.get()), MpiToBytes(e.get()));
  return RsaPrivateKey(std::move(key), std::move(pub));
}

Result<RsaPrivateKey> RsaPrivateKey::Generate(int bits) {
  gcrypt::EnsureInitialised();
  gcry_sexp_t params = nullptr, pair = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&params, nullptr, "(genkey (rsa (nbits %d)))", bits); err != 0) {
    return std::unexpected(LibraryError("RSA key generation failed", err));
  }
  Sexp params_owner(params);
  if (gcry_error_t err = gcry_pk_genkey(&pair, params); err != 0) {
    return std::unexpected(LibraryError("RSA key generation failed", err));
  }
  Sexp pair_owner(pair);
  auto handle = std::make_shared<internal::KeyHandle>();
  // The tokens are new expressions, so they outlive the pair, which is released on return.
  handle->private_key.reset(gcry_sexp_find_token(pair, "private-key", 0));
  handle->public_key.reset(gcry_sexp_find_token(pair, "public-key", 0));
  if (!handle->private_key || !handle->public_key) return Fail("RSA key generation failed");
  return fromHandle(std::move(handle));
}

// Accepts a key when all eight parts are present, the CRT values follow from d, p and q, and the
// library's own test passes. The parts may name either prime as p.
Result<RsaPrivateKey> RsaPrivateKey::FromComponents(const RsaPrivateComponents& c) {
  gcrypt::EnsureInitialised();
  // An empty part would turn into the number zero and pass the null checks below, so it is caught
  // here.
  for (const std::vector<uint8_t>* v : {&c.n, &c.e, &c.d, &c.p, &c.q, &c.dp, &c.dq, &c.qinv}) {
    if (v->empty()) return Fail("invalid RSA key: missing component");
  }
  Mpi n = MpiFromBytes(c.n), e = MpiFromBytes(c.e);
  Mpi d = MpiFromBytes(c.d, true), p = MpiFromBytes(c.p, true), q = MpiFromBytes(c.q, true);
  Mpi dp = MpiFromBytes(c.dp, true), dq = MpiFromBytes(c.dq, true), qinv = MpiFromBytes(c.qinv, true);
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv) return Fail("invalid RSA key");
  // The CRT values must agree with d, p and q: a key is refused rather than
  // used with inconsistent parts.
  Mpi p1 = minusOne(p.get()), q1 = minusOne(q.get());
  // Equal primes have no such inverse, so they are refused below.
  Mpi inv = inverse(q.get(), p.get());
  // With p = 11, q = 5 and d = 27, the values must be dp = 27 mod 10 = 7, dq = 27 mod 4 = 3 and
  // qinv = 9, since 5 * 9 = 45 = 1 mod 11. The null test on inv stands before the comparison that
  // reads it.
  if (gcry_mpi_cmp(mod(d.get(), p1.get()).get(), dp.get()) != 0 ||
      gcry_mpi_cmp(mod(d.get(), q1.get()).get(), dq.get()) != 0 || !inv || gcry_mpi_cmp(inv.get(), qinv.get()) != 0) {
    return Fail("invalid RSA key");
  }
  // The library's convention: p < q and u = p^-1 mod q.
  gcry_mpi_t lo = p.get(), hi = q.get();
  // Swaps the borrowed pointers and not the owners, so p and q still release their own numbers.
  if (gcry_mpi_cmp(lo, hi) > 0) std::swap(lo, hi);
  // Computed afresh because qinv fits just one order of the primes. For p = 11 and q = 5, u is
  // 5^-1 mod 11 = 9, equal to qinv. For p = 5 and q = 11, qinv is 11^-1 mod 5 = 1 while u is still
  // 9.
  Mpi u = inverse(lo, hi);
  if (!u) return Fail("invalid RSA key");
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&raw, nullptr, "(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))",
                                         n.get(), e.get(), d.get(), lo, hi, u.get());
      err != 0) {
    return std::unexpected(LibraryError("invalid RSA key", err));
  }
  auto handle = std::make_shared<internal::KeyHandle>();
  // The handle takes ownership before the key is tested, so a refused key is released with it.
  handle->private_key.reset(raw);
  // n = p q and d e = 1 modulo lcm(p-1, q-1).
  if (gcry_pk_testkey(raw) != 0) return Fail("invalid RSA key");
  // Verification uses the public expression, so the handle needs one of its own beside the private
  // key.
  gcry_sexp_t pub = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&pub, nullptr, "(public-key (rsa (n %m) (e %m)))", n.get(), e.get());
      err != 0) {
    return std::unexpected(LibraryError("invalid RSA key", err));
  }
  handle->public_key.reset(pub);
  return fromHandle(std::move(handle));
}

Result<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  auto parts = keyder::ParsePrivateKeyPem(pem);
  if (!parts) return std::unexpected(parts.error());
  // The PEM may hold a key of another kind, in which case there are no RSA parts.
  if (!parts->rsa) return Fail("not an RSA private key");
  return FromComponents(*parts->rsa);
}

// Rounds up to whole bytes: 2048 bits give 256 and 2049 bits give 257.
size_t RsaPrivateKey::SignatureSize() const { return (static_cast<size_t>(Bits()) + 7) / 8; }

// Makes a PKCS #1 v1.5 signature over a finished digest. The digest is not hashed again; alg says
// which hash produced it and goes into the padding.
Result<std::vector<uint8_t>> RsaPrivateKey::SignDigest(DigestAlgorithm alg, std::span<const uint8_t> digest) const {
  if (auto st = checkDigestLength(alg, digest); !st) return std::unexpected(st.error());
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&raw, nullptr, "(data (flags pkcs1) (hash %s %b))",
                                         gcrypt::DigestSexpName(alg), static_cast<int>(digest.size()), digest.data());
      err != 0) {
    return std::unexpected(LibraryError("RSA signing failed", err));
  }
  Sexp data(raw);
  return runSign(*key_, SignatureSize(), data.get());
}

Result<std::vector<uint8_t>> RsaPrivateKey::Sign(DigestAlgorithm alg, std::span<const uint8_t> message) const {
  return SignDigest(alg, Digest(alg, message));
}

// Makes a PSS signature. The salt length is part of what a verifier may have to know, so both
// sides must agree on it.
Result<std::vector<uint8_t>> RsaPrivateKey::SignDigestPss(DigestAlgorithm alg, std::span<const uint8_t> digest,
                                                         int salt_length) const {
  if (auto st = checkDigestLength(alg, digest); !st) return std::unexpected(st.error());
  // A negative length means as long as the digest, 32 bytes for SHA-256. Zero is kept and means no
  // salt.
  const int salt = salt_length < 0 ? static_cast<int>(DigestSize(alg)) : salt_length;
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err =
          gcry_sexp_build(&raw, nullptr, "(data (flags pss) (salt-length %d) (hash %s %b))", salt,
                          gcrypt::DigestSexpName(alg), static_cast<int>(digest.size()), digest.data());
      err != 0) {
    return std::unexpected(LibraryError("RSA signing failed", err));
  }
  Sexp data(raw);
  return runSign(*key_, SignatureSize(), data.get());
}

// Returns the parts with the larger prime as p, whichever order they were imported in. The secret
// ones come back in ordinary vectors, so the caller is the one to wipe them, as ToPem does.
Result<RsaPrivateComponents> RsaPrivateKey::Components() const {
  gcry_sexp_t k = key_->private_key.get();
  Mpi n = SexpMpi(k, "n"), e = SexpMpi(k, "e"), d = SexpMpi(k, "d");
  Mpi p = SexpMpi(k, "p"), q = SexpMpi(k, "q"), u = SexpMpi(k, "u");
  if (!n || !e || !d || !p || !q || !u) return Fail("RSA key components unavailable");
  // The library keeps p < q with u = p^-1 mod q; the usual form has the
  // larger prime first, which makes u the coefficient q^-1 mod p.
  Mpi big_p1 = minusOne(q.get()), small_q1 = minusOne(p.get());
  // The primes change places here. A stored p = 5, q = 11, u = 9 with d = 27 comes out as p = 11,
  // q = 5, dp = 27 mod 10 = 7, dq = 27 mod 4 = 3 and qinv = 9. The CRT exponents are recomputed
  // because the library's key does not hold them.
  return RsaPrivateComponents{
      .n = MpiToBytes(n.get()),
      .e = MpiToBytes(e.get()),
      .d = MpiToBytes(d.get()),
      .p = MpiToBytes(q.get()),
      .q = MpiToBytes(p.get()),
      .dp = MpiToBytes(mod(d.get(), big_p1.get()).get()),
      .dq = MpiToBytes(mod(d.get(), small_q1.get()).get()),
      .qinv = MpiToBytes(u.get()),
  };
}

Result<std::string> RsaPrivateKey::ToPem() const {
  auto c = Components();
  if (!c) return std::unexpected(c.error());
  std::string pem = keyder::RsaPrivateKeyPem(*c);
  // Clears the six secret parts once the text is built; n and e are public and left alone. The
  // returned text still contains the private key.
  for (std::vector<uint8_t>* v : {&c->d, &c->p, &c->q, &c->dp, &c->dq, &c->qinv}) der::WipeBytes(*v);
  return pem;
}

}  // namespace kovra::crypto

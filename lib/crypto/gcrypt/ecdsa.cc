/*
 * Signs and verifies ECDSA signatures with libgcrypt and converts keys and signatures between its
 * S-expressions and raw, DER and PEM forms. Public keys are checked in FromPoint, which FromDer
 * also ends in. Generate and FromPem end in FromComponents, which recomputes the public point from
 * the scalar, so a private key with mismatched halves is refused. A private key and its public
 * half share one KeyHandle. Signing and verifying both turn the digest into a number through
 * digestNumber, so the two sides shorten it alike.
 */
#include "crypto/ecdsa.h"

#include "crypto/der.h"
#include "crypto/gcrypt/gcrypt_util.h"
#include "crypto/key_der.h"

namespace kovra::crypto {
namespace {

using gcrypt::Ctx;
using gcrypt::LibraryError;
using gcrypt::Mpi;
using gcrypt::MpiFromBytes;
using gcrypt::MpiToBytes;
using gcrypt::Point;
using gcrypt::Sexp;
using gcrypt::SexpMpi;

// The library's name of each curve.
const char* curveId(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224: return "NIST P-224";
    case EcCurve::kP256: return "NIST P-256";
    case EcCurve::kP384: return "NIST P-384";
    case EcCurve::kP521: return "NIST P-521";
  }
  return "";
}

// Null when the library does not accept the curve, so callers test the result before using it.
Ctx curveContext(EcCurve curve) {
  gcry_ctx_t raw = nullptr;
  if (gcry_mpi_ec_new(&raw, nullptr, curveId(curve)) != 0) return nullptr;
  return Ctx(raw);
}

// d·G as an uncompressed point, or empty when d is out of range.
std::vector<uint8_t> publicPoint(EcCurve curve, gcry_mpi_t d) {
  Ctx ctx = curveContext(curve);
  if (!ctx) return {};
  // The last argument asks for a copy, which the Mpi owns and releases independently of the
  // context.
  Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
  // Zero would give the point at infinity, which has no affine coordinates, and d and d + n would
  // give the same point. The accepted range is therefore 1 to n-1.
  if (!n || gcry_mpi_cmp_ui(d, 0) <= 0 || gcry_mpi_cmp(d, n.get()) >= 0) return {};
  Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1));
  Point q(gcry_mpi_point_new(0));
  if (!g || !q) return {};
  gcry_mpi_ec_mul(q.get(), d, g.get(), ctx.get());
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  // The multiplication yields projective coordinates; this converts them to the plain x and y, and
  // fails for the point at infinity.
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), q.get(), ctx.get()) != 0) return {};
  const size_t size = CurveByteSize(curve);
  std::vector<uint8_t> point{0x04};
  // Each coordinate is left-filled to the curve's width, so a small x cannot shift where y begins.
  // With 32-byte coordinates the result is 1 + 32 + 32 = 65 bytes.
  for (gcry_mpi_t c : {x.get(), y.get()}) {
    std::vector<uint8_t> bytes = MpiToBytes(c, size);
    point.insert(point.end(), bytes.begin(), bytes.end());
  }
  return point;
}

// Checks that the uncompressed point is a valid public key of the curve:
// coordinates below the field prime and on the curve (the NIST curves have
// prime order, so such a point is in the group and is not the identity).
bool validPoint(EcCurve curve, std::span<const uint8_t> point) {
  const size_t size = CurveByteSize(curve);
  // The length is settled first because the subspan calls below need the full size to be there.
  if (point.size() != 1 + 2 * size || point[0] != 0x04) return false;
  Ctx ctx = curveContext(curve);
  if (!ctx) return false;
  Mpi p(gcry_mpi_ec_get_mpi("p", ctx.get(), 1));
  Mpi x = MpiFromBytes(point.subspan(1, size)), y = MpiFromBytes(point.subspan(1 + size, size));
  // A coordinate of p or more would be a second spelling of a smaller one, so it is refused rather
  // than reduced.
  if (!p || !x || !y || gcry_mpi_cmp(x.get(), p.get()) >= 0 || gcry_mpi_cmp(y.get(), p.get()) >= 0) return false;
  // The library takes projective coordinates; z = 1 makes them equal to the affine x and y.
  Mpi one(gcry_mpi_set_ui(nullptr, 1));
  Point pt(gcry_mpi_point_set(nullptr, x.get(), y.get(), one.get()));
  return pt && gcry_mpi_ec_curve_point(pt.get(), ctx.get()) != 0;
}

// The digest as the number ECDSA signs: its leftmost bits up to the group
// order's bit length (FIPS 186-4, 6.4).
Mpi digestNumber(EcCurve curve, std::span<const uint8_t> digest) {
  const size_t bits = static_cast<size_t>(CurveBits(curve));
  // A digest no longer than the order is used whole: 512 bits for a 521-bit order, for example.
  if (digest.size() * 8 <= bits) return MpiFromBytes(digest);
  // Takes whole bytes first, then shifts out the surplus bits. For a 521-bit order and a longer
  // digest, that is 66 bytes or 528 bits, shifted right by 8 - 521 % 8 = 7 to leave 521. For a
  // 256-bit order and a 64-byte digest, it is the first 32 bytes with no shift.
  Mpi e = MpiFromBytes(digest.first((bits + 7) / 8));
  if (e && bits % 8 != 0) gcry_mpi_rshift(e.get(), e.get(), static_cast<unsigned int>(8 - bits % 8));
  return e;
}

// Drops leading zero bytes: 00 00 05 becomes 05, and input that is all zeros becomes empty.
std::vector<uint8_t> minimal(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return {b.begin() + static_cast<std::ptrdiff_t>(i), b.end()};
}

}  // namespace

Result<std::vector<uint8_t>> EcdsaSignatureToDer(const EcdsaSignature& sig) {
  // The two integers are written to their own writer first, since the enclosing SEQUENCE is made
  // from its finished contents.
  der::Writer fields, out;
  fields.Unsigned(sig.r);
  fields.Unsigned(sig.s);
  out.Sequence(fields);
  return out.Take();
}

Result<EcdsaSignature> EcdsaSignatureFromDer(std::span<const uint8_t> der) {
  der::Reader top(der), seq;
  EcdsaSignature sig;
  // Both readers must be at their end, so bytes after the SEQUENCE or after s inside it make the
  // signature invalid. The order of the reads matters too: r comes before s.
  if (!top.ReadSequence(&seq) || !top.AtEnd() || !seq.ReadUnsigned(&sig.r) || !seq.ReadUnsigned(&sig.s) ||
      !seq.AtEnd()) {
    return Fail("invalid ECDSA signature DER");
  }
  return sig;
}

// --- EcdsaPublicKey ---

EcdsaPublicKey::EcdsaPublicKey(std::shared_ptr<const internal::KeyHandle> key, EcCurve curve,
                               std::vector<uint8_t> point)
    : key_(std::move(key)), curve_(curve), point_(std::move(point)) {}

Result<EcdsaPublicKey> EcdsaPublicKey::FromPoint(EcCurve curve, std::span<const uint8_t> point) {
  gcrypt::EnsureInitialised();
  const size_t size = CurveByteSize(curve);
  // validPoint repeats this test; doing it here lets a malformed encoding be reported apart from a
  // point that is off the curve.
  if (point.size() != 1 + 2 * size || point[0] != 0x04) return Fail("invalid elliptic curve point encoding");
  if (!validPoint(curve, point)) return Fail("elliptic curve point is not on the curve");
  gcry_sexp_t raw = nullptr;
  // %b consumes an int length and then a pointer, so the size must be cast to int to match the
  // variable arguments.
  if (gcry_error_t err = gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve %s) (q %b)))", curveId(curve),
                                         static_cast<int>(point.size()), point.data());
      err != 0) {
    return std::unexpected(LibraryError("invalid ECDSA key", err));
  }
  auto handle = std::make_shared<internal::KeyHandle>();
  handle->public_key.reset(raw);
  return EcdsaPublicKey(std::move(handle), curve, std::vector<uint8_t>(point.begin(), point.end()));
}

Result<EcdsaPublicKey> EcdsaPublicKey::FromDer(std::span<const uint8_t> spki) {
  auto info = keyder::ParsePublicKeyInfo(spki);
  if (!info) return std::unexpected(info.error());
  // The curve is taken from the key's parameters, so a key without a curve OID cannot be used even
  // if its point is well formed.
  if (info->algorithm_oid != keyder::kEcOid || info->parameter_oid.empty()) {
    return Fail("not an ECDSA key on a named curve");
  }
  auto curve = keyder::CurveFromOid(info->parameter_oid);
  if (!curve) return Fail("unsupported elliptic curve");
  return FromPoint(*curve, info->key);
}

// A view into point_ that skips the leading 0x04 byte; it lasts no longer than this key's storage.
std::span<const uint8_t> EcdsaPublicKey::X() const {
  return std::span<const uint8_t>(point_).subspan(1, CurveByteSize(curve_));
}

// Starts after the 0x04 byte and all of x, at offset 33 for 32-byte coordinates, and runs to the
// end.
std::span<const uint8_t> EcdsaPublicKey::Y() const {
  return std::span<const uint8_t>(point_).subspan(1 + CurveByteSize(curve_));
}

// The digest may have any length, since digestNumber shortens it and no algorithm is named here.
// The caller must pass the digest of the same hash the signer used.
Status EcdsaPublicKey::VerifyDigest(std::span<const uint8_t> digest, const EcdsaSignature& sig) const {
  Mpi e = digestNumber(curve_, digest), r = MpiFromBytes(sig.r), s = MpiFromBytes(sig.s);
  if (!e || !r || !s) return Fail("ECDSA signature verification failed");
  gcry_sexp_t data_raw = nullptr, sig_raw = nullptr;
  // The raw flag makes the library take the value as it is, without hashing or padding. %m copies
  // the number into the expression, so the Mpi objects keep their own.
  if (gcry_sexp_build(&data_raw, nullptr, "(data (flags raw) (value %m))", e.get()) != 0 ||
      gcry_sexp_build(&sig_raw, nullptr, "(sig-val (ecdsa (r %m) (s %m)))", r.get(), s.get()) != 0) {
    // The first expression may have been built when the second fails, and neither has an owner
    // yet. Releasing null is allowed.
    gcry_sexp_release(data_raw);
    return Fail("ECDSA verification failed");
  }
  Sexp data(data_raw), sig_sexp(sig_raw);
  if (gcry_pk_verify(sig_sexp.get(), data.get(), key_->public_key.get()) != 0) {
    return Fail("ECDSA signature verification failed");
  }
  return {};
}

Status EcdsaPublicKey::VerifyDigestDer(std::span<const uint8_t> digest, std::span<const uint8_t> der) const {
  auto sig = EcdsaSignatureFromDer(der);
  // Malformed DER is reported with the same message as a signature that does not match.
  if (!sig) return Fail("ECDSA signature verification failed");
  return VerifyDigest(digest, *sig);
}

Status EcdsaPublicKey::Verify(DigestAlgorithm alg, std::span<const uint8_t> message,
                              const EcdsaSignature& sig) const {
  return VerifyDigest(Digest(alg, message), sig);
}

Result<std::vector<uint8_t>> EcdsaPublicKey::ToDer() const { return keyder::EcPublicKeyInfo(curve_, point_); }

// --- EcdsaPrivateKey ---

EcdsaPrivateKey::EcdsaPrivateKey(std::shared_ptr<const internal::KeyHandle> key, EcdsaPublicKey pub)
    : key_(std::move(key)), public_(std::move(pub)) {}

// Takes just the scalar from the library's key pair, recomputes the point, and hands both to
// FromComponents, so a generated key passes the same checks as an imported one.
Result<EcdsaPrivateKey> EcdsaPrivateKey::Generate(EcCurve curve) {
  gcrypt::EnsureInitialised();
  gcry_sexp_t params = nullptr, pair = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&params, nullptr, "(genkey (ecc (curve %s)))", curveId(curve)); err != 0) {
    return std::unexpected(LibraryError("ECDSA key generation failed", err));
  }
  // Owned before the next call that can fail, so the early returns release it.
  Sexp params_owner(params);
  if (gcry_error_t err = gcry_pk_genkey(&pair, params); err != 0) {
    return std::unexpected(LibraryError("ECDSA key generation failed", err));
  }
  Sexp pair_owner(pair);
  // The token is a new expression with its own owner, separate from the pair.
  Sexp priv(gcry_sexp_find_token(pair, "private-key", 0));
  Mpi d = priv ? SexpMpi(priv.get(), "d") : nullptr;
  if (!d) return Fail("ECDSA key generation failed");
  std::vector<uint8_t> scalar = MpiToBytes(d.get(), CurveByteSize(curve));
  // If this fails the point is empty, and FromComponents refuses it.
  std::vector<uint8_t> point = publicPoint(curve, d.get());
  auto key = FromComponents(curve, scalar, point);
  // Wiped after FromComponents has read it, because that call receives a view of these bytes and
  // not a copy.
  der::WipeBytes(scalar);
  return key;
}

// Builds a key from a scalar and an uncompressed point. The point is checked first on its own,
// then compared with the one the scalar produces, and then the private and public expressions are
// put in one handle.
Result<EcdsaPrivateKey> EcdsaPrivateKey::FromComponents(EcCurve curve, std::span<const uint8_t> scalar,
                                                        std::span<const uint8_t> point) {
  gcrypt::EnsureInitialised();
  auto pub = EcdsaPublicKey::FromPoint(curve, point);
  if (!pub) return Fail("invalid ECDSA key", pub.error());
  Mpi d = MpiFromBytes(scalar, true);
  // The scalar must lie in [1, n-1] and make exactly this public point.
  if (!d || publicPoint(curve, d.get()) != pub->Point()) return Fail("invalid ECDSA key");
  gcry_sexp_t raw = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve %s) (q %b) (d %m)))",
                                         curveId(curve), static_cast<int>(point.size()), point.data(), d.get());
      err != 0) {
    return std::unexpected(LibraryError("invalid ECDSA key", err));
  }
  auto handle = std::make_shared<internal::KeyHandle>();
  handle->private_key.reset(raw);
  gcry_sexp_t pub_raw = nullptr;
  // The return code is not read: on failure pub_raw stays null, and the test below catches that.
  gcry_sexp_build(&pub_raw, nullptr, "(public-key (ecc (curve %s) (q %b)))", curveId(curve),
                  static_cast<int>(point.size()), point.data());
  handle->public_key.reset(pub_raw);
  if (!handle->public_key) return Fail("invalid ECDSA key");
  // Copies the shared handle for the public half; this must come before the move in the next
  // statement, which empties the local one.
  EcdsaPublicKey shared(handle, curve, pub->Point());
  return EcdsaPrivateKey(std::move(handle), std::move(shared));
}

Result<EcdsaPrivateKey> EcdsaPrivateKey::FromPem(std::string_view pem) {
  auto parts = keyder::ParsePrivateKeyPem(pem);
  if (!parts) return std::unexpected(parts.error());
  if (!parts->curve) return Fail("not an ECDSA key on a named curve");
  std::vector<uint8_t> point = parts->point;
  // The public point may be absent from the PEM, in which case it is derived from the scalar. A
  // scalar out of range leaves it empty, and FromComponents then refuses the key.
  if (point.empty()) {
    Mpi d = MpiFromBytes(parts->scalar, true);
    if (d) point = publicPoint(*parts->curve, d.get());
  }
  return FromComponents(*parts->curve, parts->scalar, point);
}

// Signs a finished digest, which is not hashed again. The same digest gives a different signature
// each time.
Result<EcdsaSignature> EcdsaPrivateKey::SignDigest(std::span<const uint8_t> digest) const {
  Mpi e = digestNumber(Curve(), digest);
  gcry_sexp_t raw = nullptr;
  if (!e || gcry_sexp_build(&raw, nullptr, "(data (flags raw) (value %m))", e.get()) != 0) {
    return Fail("ECDSA signing failed");
  }
  Sexp data(raw);
  gcry_sexp_t sig_raw = nullptr;
  // A fresh random nonce per signature.
  if (gcry_error_t err = gcry_pk_sign(&sig_raw, data.get(), key_->private_key.get()); err != 0) {
    return std::unexpected(LibraryError("ECDSA signing failed", err));
  }
  Sexp sig(sig_raw);
  Mpi r = SexpMpi(sig.get(), "r"), s = SexpMpi(sig.get(), "s");
  if (!r || !s) return Fail("ECDSA signing failed");
  // Leading zeros are dropped, so r and s may be shorter than the curve's width and differ in
  // length between signatures. A fixed-width format has to pad them.
  return EcdsaSignature{minimal(MpiToBytes(r.get())), minimal(MpiToBytes(s.get()))};
}

Result<std::vector<uint8_t>> EcdsaPrivateKey::SignDigestDer(std::span<const uint8_t> digest) const {
  auto sig = SignDigest(digest);
  if (!sig) return std::unexpected(sig.error());
  return EcdsaSignatureToDer(*sig);
}

// The private scalar, left-filled to the curve's width. It is returned in an ordinary vector, so
// the caller is the one to wipe it, as ToPem does.
Result<std::vector<uint8_t>> EcdsaPrivateKey::Scalar() const {
  Mpi d = SexpMpi(key_->private_key.get(), "d");
  if (!d) return Fail("ECDSA key components unavailable");
  return MpiToBytes(d.get(), CurveByteSize(Curve()));
}

Result<std::string> EcdsaPrivateKey::ToPem() const {
  auto scalar = Scalar();
  if (!scalar) return std::unexpected(scalar.error());
  std::string pem = keyder::EcPrivateKeyPem(Curve(), *scalar, public_.Point());
  // Clears the temporary copy of the scalar; the returned text still contains the private key.
  der::WipeBytes(*scalar);
  return pem;
}

}  // namespace kovra::crypto

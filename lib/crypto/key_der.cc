/*
 * Converts RSA and EC keys between DER or PEM and plain byte vectors. Reading a private key starts
 * at ParsePrivateKeyPem, which picks a parser by the PEM label; the PKCS#8 parser unwraps one
 * layer and hands the inner octets to the same RSA or EC parser that the traditional forms use.
 * Writing builds the inner key first and leaves the PKCS#8 wrapping to pkcs8Pem. The parsers check
 * structure, versions, algorithm and curve names, but not whether the numbers form a valid key.
 */
#include "crypto/key_der.h"

#include "crypto/der.h"
#include "crypto/pem.h"

namespace kovra::crypto::keyder {
namespace {

std::unexpected<Error> badKey(std::string reason) {
  return Fail("reading private key", Error::New(std::move(reason)));
}

// RSAPrivateKey (RFC 8017 A.1.2), version 0 (two primes).
Result<RsaPrivateComponents> parseRsaPrivateKey(std::span<const uint8_t> der) {
  der::Reader top(der), seq;
  int version = -1;
  // The end of `top` is tested after the sequence is taken, so bytes trailing the outer SEQUENCE
  // are rejected.
  if (!top.ReadSequence(&seq) || !top.AtEnd() || !seq.ReadSmallInteger(&version)) {
    return badKey("malformed RSA private key");
  }
  if (version != 0) return badKey("unsupported RSA private key version");
  RsaPrivateComponents c;
  // The list follows the field order of the encoding. RsaPrivateKeyPem writes the same order, so
  // both lists must change together.
  for (std::vector<uint8_t>* v : {&c.n, &c.e, &c.d, &c.p, &c.q, &c.dp, &c.dq, &c.qinv}) {
    if (!seq.ReadUnsigned(v)) return badKey("malformed RSA private key");
  }
  if (!seq.AtEnd()) return badKey("malformed RSA private key");
  return c;
}

// ECPrivateKey (RFC 5915): version 1, the scalar, the curve (optional when
// the PKCS#8 wrapper names it), the public point (optional).
Status parseEcPrivateKey(std::span<const uint8_t> der, std::optional<EcCurve> outer_curve, PrivateKeyParts* parts) {
  der::Reader top(der), seq;
  int version = -1;
  std::span<const uint8_t> scalar;
  if (!top.ReadSequence(&seq) || !top.AtEnd() || !seq.ReadSmallInteger(&version) ||
      !seq.Read(der::kOctetString, &scalar)) {
    return badKey("malformed EC private key");
  }
  if (version != 1) return badKey("unsupported EC private key version");
  // A PKCS#8 wrapper supplies the curve up front, while a bare SEC 1 key arrives with none and
  // must name it in its own [0] field.
  std::optional<EcCurve> curve = outer_curve;
  std::span<const uint8_t> field;
  if (seq.PeekTag() == der::ContextTag(0) && seq.Read(der::ContextTag(0), &field)) {
    der::Reader params(field);
    std::string oid;
    if (!params.ReadObjectId(&oid) || !params.AtEnd()) return badKey("unsupported EC parameters");
    auto named = CurveFromOid(oid);
    // A curve named twice must agree: P-256 in the wrapper and P-384 inside is an error.
    if (!named || (curve && *curve != *named)) return badKey("unsupported elliptic curve");
    curve = named;
  }
  if (seq.PeekTag() == der::ContextTag(1) && seq.Read(der::ContextTag(1), &field)) {
    der::Reader pub(field);
    std::span<const uint8_t> point;
    if (!pub.ReadBitString(&point) || !pub.AtEnd()) return badKey("malformed EC public key");
    parts->point.assign(point.begin(), point.end());
  }
  // The optional fields are tried in tag order, so a [0] after [1], a repeated field or an unknown
  // one is left over and fails here.
  if (!seq.AtEnd()) return badKey("malformed EC private key");
  if (!curve) return badKey("EC private key names no curve");
  parts->curve = curve;
  parts->scalar.assign(scalar.begin(), scalar.end());
  return {};
}

// PrivateKeyInfo (RFC 5208): version 0 or 1, algorithm, the key.
Status parsePkcs8(std::span<const uint8_t> der, PrivateKeyParts* parts) {
  der::Reader top(der), seq, alg;
  int version = -1;
  std::string oid;
  std::span<const uint8_t> key;
  // The end of `seq` is not tested, so optional attributes after the key are ignored.
  if (!top.ReadSequence(&seq) || !top.AtEnd() || !seq.ReadSmallInteger(&version) || !seq.ReadSequence(&alg) ||
      !alg.ReadObjectId(&oid) || !seq.Read(der::kOctetString, &key)) {
    return badKey("malformed PKCS#8 private key");
  }
  if (version != 0 && version != 1) return badKey("unsupported PKCS#8 version");
  if (oid == kRsaOid) {
    auto rsa = parseRsaPrivateKey(key);
    if (!rsa) return std::unexpected(rsa.error());
    parts->rsa = std::move(*rsa);
    return {};
  }
  if (oid == kEcOid) {
    std::string curve_oid;
    if (!alg.ReadObjectId(&curve_oid)) return badKey("unsupported EC parameters");
    auto curve = CurveFromOid(curve_oid);
    if (!curve) return badKey("unsupported elliptic curve");
    return parseEcPrivateKey(key, curve, parts);
  }
  return badKey("unsupported key algorithm " + oid);
}

// Wraps an encoded inner key in PKCS#8 version 0. It wipes the caller's `key` writer along with
// its own buffers that held the secret, so callers must be done with `key` by then. The returned
// text still holds the secret.
std::string pkcs8Pem(std::string_view alg_oid, std::optional<EcCurve> curve, der::Writer& key) {
  der::Writer alg, info, outer;
  alg.ObjectId(alg_oid);
  if (curve) {
    alg.ObjectId(CurveOid(*curve));
  } else {
    alg.Null();
  }
  info.SmallInteger(0);
  info.Sequence(alg);
  info.OctetString(key.Bytes());
  outer.Sequence(info);
  std::string pem = EncodePem("PRIVATE KEY", outer.Bytes());
  key.Wipe();
  info.Wipe();
  outer.Wipe();
  return pem;
}

}  // namespace

PrivateKeyParts::~PrivateKeyParts() {
  der::WipeBytes(scalar);
  if (rsa) {
    // The modulus and the public exponent are left out because they are public.
    for (std::vector<uint8_t>* v : {&rsa->d, &rsa->p, &rsa->q, &rsa->dp, &rsa->dq, &rsa->qinv}) der::WipeBytes(*v);
  }
}

std::string_view CurveOid(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224: return "1.3.132.0.33";
    case EcCurve::kP256: return "1.2.840.10045.3.1.7";
    case EcCurve::kP384: return "1.3.132.0.34";
    case EcCurve::kP521: return "1.3.132.0.35";
  }
  return "";
}

// Inverts CurveOid by trying each curve through it, so a new curve has to be added to this list as
// well as to the switch.
std::optional<EcCurve> CurveFromOid(std::string_view oid) {
  for (EcCurve c : {EcCurve::kP224, EcCurve::kP256, EcCurve::kP384, EcCurve::kP521}) {
    if (oid == CurveOid(c)) return c;
  }
  return std::nullopt;
}

Result<PublicKeyInfo> ParsePublicKeyInfo(std::span<const uint8_t> der) {
  der::Reader top(der), seq, alg;
  PublicKeyInfo info;
  std::span<const uint8_t> bits;
  if (!top.ReadSequence(&seq) || !top.AtEnd() || !seq.ReadSequence(&alg) || !alg.ReadObjectId(&info.algorithm_oid) ||
      !seq.ReadBitString(&bits) || !seq.AtEnd()) {
    return Fail("invalid public key DER");
  }
  // Only an object identifier is kept as the parameter. For RSA, where NULL is usual,
  // parameter_oid stays empty.
  if (alg.PeekTag() == der::kObjectId) alg.ReadObjectId(&info.parameter_oid);
  info.key.assign(bits.begin(), bits.end());
  return info;
}

Result<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> ParseRsaPublicKey(std::span<const uint8_t> key) {
  der::Reader top(key), seq;
  std::vector<uint8_t> n, e;
  if (!top.ReadSequence(&seq) || !top.AtEnd() || !seq.ReadUnsigned(&n) || !seq.ReadUnsigned(&e) || !seq.AtEnd()) {
    return Fail("invalid public key DER");
  }
  return std::make_pair(std::move(n), std::move(e));
}

std::vector<uint8_t> RsaPublicKeyInfo(std::span<const uint8_t> n, std::span<const uint8_t> e) {
  der::Writer alg, key, seq, out;
  alg.ObjectId(kRsaOid);
  alg.Null();
  key.Unsigned(n);
  key.Unsigned(e);
  // The key bits of an RSA key are themselves a DER SEQUENCE of n and e, which ParseRsaPublicKey
  // reads back.
  der::Writer rsa;
  rsa.Sequence(key);
  seq.Sequence(alg);
  seq.BitString(rsa.Bytes());
  out.Sequence(seq);
  return out.Take();
}

std::vector<uint8_t> EcPublicKeyInfo(EcCurve curve, std::span<const uint8_t> point) {
  der::Writer alg, seq, out;
  alg.ObjectId(kEcOid);
  alg.ObjectId(CurveOid(curve));
  seq.Sequence(alg);
  seq.BitString(point);
  out.Sequence(seq);
  return out.Take();
}

Result<PrivateKeyParts> ParsePrivateKeyPem(std::string_view pem) {
  auto blocks = DecodePem(pem);
  if (!blocks) return badKey("no PEM private key");
  PrivateKeyParts parts;
  for (PemBlock& block : *blocks) {
    Status st;
    if (block.label == "PRIVATE KEY") {
      st = parsePkcs8(block.bytes, &parts);
    } else if (block.label == "RSA PRIVATE KEY") {
      auto rsa = parseRsaPrivateKey(block.bytes);
      if (rsa) parts.rsa = std::move(*rsa);
      else st = std::unexpected(rsa.error());
    } else if (block.label == "EC PRIVATE KEY") {
      st = parseEcPrivateKey(block.bytes, std::nullopt, &parts);
    } else {
      // Other blocks, such as the "EC PARAMETERS" that may precede an EC key, are passed over.
      der::WipeBytes(block.bytes);
      continue;
    }
    der::WipeBytes(block.bytes);
    // The first block with a known label decides the outcome. If it fails to parse, later ones are
    // not tried.
    if (!st) return std::unexpected(st.error());
    return parts;
  }
  return badKey("no PEM private key");
}

std::string RsaPrivateKeyPem(const RsaPrivateComponents& c) {
  der::Writer fields, key;
  fields.SmallInteger(0);
  for (const std::vector<uint8_t>* v : {&c.n, &c.e, &c.d, &c.p, &c.q, &c.dp, &c.dq, &c.qinv}) fields.Unsigned(*v);
  key.Sequence(fields);
  fields.Wipe();
  return pkcs8Pem(kRsaOid, std::nullopt, key);
}

std::string EcPrivateKeyPem(EcCurve curve, std::span<const uint8_t> scalar, std::span<const uint8_t> point) {
  der::Writer fields, pub, key;
  fields.SmallInteger(1);
  fields.OctetString(scalar);
  pub.BitString(point);
  // The curve is left out of the inner key since the PKCS#8 algorithm identifier names it. The
  // point goes under the [1] tag that parseEcPrivateKey looks for.
  fields.Element(der::ContextTag(1), pub.Bytes());
  key.Sequence(fields);
  fields.Wipe();
  return pkcs8Pem(kEcOid, curve, key);
}

}  // namespace kovra::crypto::keyder

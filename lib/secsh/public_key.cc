/*
 * Holds SSH public keys of four kinds, writes them as SSH blobs and builds them from numbers,
 * curve points or key objects of the cryptographic layer. Each kind writes its type name followed
 * by its own fields, and the order of those fields is the wire format. Fingerprint and the agent's
 * identity entry both start from Serialize, so a change to a blob changes the key's fingerprint as
 * well. The ECDSA factories make sure that the curve identifier and the curve of the key agree
 * before an object exists, and the methods rely on that.
 */
#include "secsh/public_key.h"

#include <array>

#include "crypto/digest.h"
#include "encoding/base64.h"
#include "secsh/key_types.h"
#include "utils/logging/logger.h"

namespace kovra::secsh {

bool IsEcdsaCurveIdentifier(std::string_view id) { return CurveOfIdentifier(id).has_value(); }

// The match is exact and case-sensitive. IdentifierOfCurve is the inverse, so a new curve needs an
// entry in both.
std::optional<crypto::EcCurve> CurveOfIdentifier(std::string_view curve_id) {
  if (curve_id == "nistp224") return crypto::EcCurve::kP224;
  if (curve_id == "nistp256") return crypto::EcCurve::kP256;
  if (curve_id == "nistp384") return crypto::EcCurve::kP384;
  if (curve_id == "nistp521") return crypto::EcCurve::kP521;
  return std::nullopt;
}

std::string_view IdentifierOfCurve(crypto::EcCurve curve) {
  // There is no default label, which lets compilers that check enum switches point here when a
  // curve is added.
  switch (curve) {
    case crypto::EcCurve::kP224: return "nistp224";
    case crypto::EcCurve::kP256: return "nistp256";
    case crypto::EcCurve::kP384: return "nistp384";
    case crypto::EcCurve::kP521: return "nistp521";
  }
  return "";
}

// Each call serializes and hashes the key again through Fingerprint; nothing is cached.
std::string PublicKey::String() const {
  if (!GroupID().empty()) return GroupID() + ":" + ID() + " (" + Fingerprint(*this) + ")";
  return ID() + " (" + Fingerprint(*this) + ")";
}

// --- RSA ---

RsaPublicKey::RsaPublicKey(BigInt e, BigInt n, std::string id, std::string group_id,
                           std::string comment)
    : PublicKey(std::move(id), std::move(group_id), std::move(comment)),
      e_(std::move(e)),
      n_(std::move(n)) {}

const std::string& RsaPublicKey::Type() const {
  // Callers get a reference, so the string needs static storage; its initialization is thread-safe
  // in C++.
  static const std::string type(kKeyTypeRsa);
  return type;
}

Result<NativePublicKey> RsaPublicKey::Native() const {
  // The library takes the modulus first, while the SSH blob and MakeRsaPublicKey put the exponent
  // first. Both arguments are plain bytes, so a swap would still compile.
  auto key = crypto::RsaPublicKey::FromComponents(n_.Magnitude(), e_.Magnitude());
  if (!key) return Fail(key.error());
  return NativePublicKey(std::move(*key));
}

Result<Bytes> RsaPublicKey::Serialize() const {
  // The 32 covers all but the modulus itself: with a 2048-bit n and e = 65537 the blob takes 11 +
  // 7 + 261 = 279 bytes, within 32 + 256 = 288.
  Writer w(32 + n_.Magnitude().size());
  w.WriteString(Type());
  w.WriteBigInt(e_);
  w.WriteBigInt(n_);
  return w.Take();
}

// The fields and their order match those in Serialize after the type name; ReadRsaPublicKey reads
// them back in this order.
Status RsaPublicKey::SerializeOpenSshCert(Writer& w) const {
  w.WriteBigInt(e_);
  w.WriteBigInt(n_);
  return {};
}

// --- DSA ---

DsaPublicKey::DsaPublicKey(BigInt p, BigInt q, BigInt g, BigInt y, std::string id,
                           std::string group_id, std::string comment)
    : PublicKey(std::move(id), std::move(group_id), std::move(comment)),
      p_(std::move(p)),
      q_(std::move(q)),
      g_(std::move(g)),
      y_(std::move(y)) {}

const std::string& DsaPublicKey::Type() const {
  static const std::string type(kKeyTypeDsa);
  return type;
}

// Succeeds with just a name, so passing the result to NewPublicKey fails with "Unsupported public
// key type DSA".
Result<NativePublicKey> DsaPublicKey::Native() const { return OtherNativeKey{"DSA"}; }

// The blob is the type name plus the certificate's key fields, so both share one writer. Its
// status can be dropped because the DSA version returns success on every path.
Result<Bytes> DsaPublicKey::Serialize() const {
  Writer w;
  w.WriteString(Type());
  (void)SerializeOpenSshCert(w);
  return w.Take();
}

Status DsaPublicKey::SerializeOpenSshCert(Writer& w) const {
  w.WriteBigInt(p_);
  w.WriteBigInt(q_);
  w.WriteBigInt(g_);
  w.WriteBigInt(y_);
  return {};
}

// --- ECDSA ---

EcdsaPublicKey::EcdsaPublicKey(std::string curve_id, crypto::EcdsaPublicKey key, std::string id,
                               std::string group_id, std::string comment)
    : PublicKey(std::move(id), std::move(group_id), std::move(comment)),
      curve_id_(std::move(curve_id)),
      type_(std::string(kEcdsaTypePrefix) + curve_id_),
      key_(std::move(key)) {}

// The size of the curve, not of the encoded point: a "nistp521" key reports 521.
int EcdsaPublicKey::Size() const { return crypto::CurveBits(key_.Curve()); }

Result<Bytes> EcdsaPublicKey::Serialize() const {
  Writer w(64 + key_.Point().size());
  // type_ is composed in the constructor from curve_id_, not from the parameter, which has been
  // moved from by then. Members are initialized in declaration order, so curve_id_ must stay
  // declared before type_.
  w.WriteString(type_);
  (void)SerializeOpenSshCert(w);
  return w.Take();
}

// The curve name is written although the type name already contains it; the format carries both.
// For nistp256 the blob holds "ecdsa-sha2-nistp256", then "nistp256", then the point.
Status EcdsaPublicKey::SerializeOpenSshCert(Writer& w) const {
  w.WriteString(curve_id_);
  w.WriteString(ByteView(key_.Point()));
  return {};
}

// --- Ed25519 ---

Ed25519PublicKey::Ed25519PublicKey(Bytes raw, std::string id, std::string group_id,
                                   std::string comment)
    : PublicKey(std::move(id), std::move(group_id), std::move(comment)), raw_(std::move(raw)) {}

const std::string& Ed25519PublicKey::Type() const {
  static const std::string type(kKeyTypeEd25519);
  return type;
}

// Writes the raw key itself instead of sharing SerializeOpenSshCert as DSA and ECDSA do, because
// that method fails for this kind.
Result<Bytes> Ed25519PublicKey::Serialize() const {
  Writer w(64);
  w.WriteString(Type());
  w.WriteString(ByteView(raw_));
  return w.Take();
}

Status Ed25519PublicKey::SerializeOpenSshCert(Writer&) const { return Fail("Not implemented"); }

// --- Free functions ---

std::string Fingerprint(const PublicKey& key) {
  auto blob = key.Serialize();
  // There is no error to return from here, and the lines below dereference the blob, so they count
  // on Fatalf not coming back.
  if (!blob) logging::Fatalf("Failed to serialize public key: {}", blob.error().Message());
  crypto::Hasher h(crypto::DigestAlgorithm::kSha256);
  h.Update(ByteView(*blob));
  auto digest = h.Finish();
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters once
  // the padding is left off.
  return "SHA256:" + encoding::EncodeBase64(digest, encoding::Base64::kRawStd);
}

Result<Bytes> AgentSerializePublicKey(const PublicKey& key) {
  auto blob = key.Serialize();
  if (!blob) return Fail(blob.error());
  // The 8 is for the two 4-byte length prefixes, one before the blob and one before the comment.
  Writer w(blob->size() + key.Comment().size() + 8);
  w.WriteString(ByteView(*blob));
  w.WriteString(key.Comment());
  return w.Take();
}

std::shared_ptr<const RsaPublicKey> MakeRsaPublicKey(ByteView e, ByteView n, std::string id,
                                                     std::string group_id, std::string comment) {
  return std::make_shared<const RsaPublicKey>(BigInt::FromBytes(e), BigInt::FromBytes(n),
                                              std::move(id), std::move(group_id),
                                              std::move(comment));
}

// On success the reader stands just behind n, so a caller can go on with whatever follows in the
// blob.
Result<std::shared_ptr<const RsaPublicKey>> ReadRsaPublicKey(Reader& r, std::string id, std::string group_id,
                                                             std::string comment) {
  static const Error too_large = Error::New("Invalid RSA key: modulus larger than 16384 bits");
  auto e = r.ReadStringView();
  if (!e) return Fail(e.error());
  auto n = r.ReadStringView();
  if (!n) return Fail(n.error());
  auto key = MakeRsaPublicKey(*e, *n, std::move(id), std::move(group_id), std::move(comment));
  // The limit is on significant bits, not on encoded bytes: a 16384-bit modulus with its leading
  // zero byte takes 2049 bytes and still passes.
  if (key->N().BitLen() > kMaxRsaModulusBits) return Fail(too_large);
  return key;
}

Result<std::shared_ptr<const EcdsaPublicKey>> MakeEcdsaPublicKey(
    std::string_view curve_id, crypto::EcdsaPublicKey key, std::string id, std::string group_id,
    std::string comment) {
  auto curve = CurveOfIdentifier(curve_id);
  // Without this comparison a key could be labelled with another curve, and its blob would then
  // name one curve and carry a point of another.
  if (!curve || *curve != key.Curve()) {
    return Fail("Unsupported ECDSA key type: " + std::string(curve_id));
  }
  return std::make_shared<const EcdsaPublicKey>(std::string(curve_id), std::move(key),
                                                std::move(id), std::move(group_id),
                                                std::move(comment));
}

Result<std::shared_ptr<const EcdsaPublicKey>> EcdsaKeyFromPoint(std::string_view curve_id,
                                                                ByteView point, std::string id,
                                                                std::string group_id,
                                                                std::string comment) {
  auto curve = CurveOfIdentifier(curve_id);
  if (!curve) return Fail("Unsupported ECDSA key type: " + std::string(curve_id));
  // The point is parsed on the curve that the identifier names, so the two agree by construction
  // and MakeEcdsaPublicKey's comparison is not needed.
  auto key = crypto::EcdsaPublicKey::FromPoint(*curve, point);
  if (!key) {
    auto err = Error::Wrap("Invalid ECDSA public key point", key.error());
    // A bad point is logged as well as returned; an unknown identifier above is only returned.
    logging::Errorf("{}", err.Message());
    return Fail(err);
  }
  return std::make_shared<const EcdsaPublicKey>(std::string(curve_id), std::move(*key),
                                                std::move(id), std::move(group_id),
                                                std::move(comment));
}

Result<PublicKeyPtr> NewPublicKey(const NativePublicKey& native, std::string id,
                                  std::string group_id, std::string comment) {
  if (const auto* rsa = std::get_if<crypto::RsaPublicKey>(&native)) {
    return PublicKeyPtr(MakeRsaPublicKey(rsa->E(), rsa->N(), std::move(id), std::move(group_id),
                                         std::move(comment)));
  }
  if (const auto* ec = std::get_if<crypto::EcdsaPublicKey>(&native)) {
    // The identifier is derived from the key's own curve, so for the four known curves the check
    // in MakeEcdsaPublicKey passes.
    auto key = MakeEcdsaPublicKey(IdentifierOfCurve(ec->Curve()), *ec, std::move(id),
                                  std::move(group_id), std::move(comment));
    if (!key) return Fail("unsupported ECDSA key type");
    return PublicKeyPtr(std::move(*key));
  }
  // Both other alternatives of the variant have returned by now, so OtherNativeKey is the one left
  // for std::get. A new alternative needs its own branch above.
  return Fail("Unsupported public key type " + std::get<OtherNativeKey>(native).kind);
}

}  // namespace kovra::secsh

// Decoding of SSH key blobs, and the dispatch of any key or certificate blob
// to the decoder of its kind.

#include <string>

#include "encoding/hex.h"
#include "secsh/key_types.h"
#include "secsh/openssh_certificate.h"
#include "secsh/public_key.h"
#include "secsh/x509_certificate.h"
#include "utils/logging/logger.h"

namespace kovra::secsh {

namespace {

// Writes the whole blob to the log as a hex dump, while the returned error carries just the type,
// so callers see a short message and the bytes stay in the log.
Error invalidKeyType(std::string_view kind, const std::string& type, ByteView blob) {
  logging::Errorf("Invalid key type '{}' for {} key:", type, kind);
  std::string dump = encoding::HexDump(blob);
  // One trailing newline is dropped so the multi-line log does not end in a blank line; the empty
  // check comes first because back() on an empty string is undefined.
  if (!dump.empty() && dump.back() == '\n') dump.pop_back();
  logging::ErrorMultiline(dump);
  return Error::New("Invalid key type '" + type + "'");
}

// "^ecdsa-sha2-(.+)$": the curve word after the prefix, when there is one.
std::optional<std::string_view> ecdsaTypeCurve(std::string_view type) {
  // The result is a view into the caller's string and must not outlive it. "ecdsa-sha2-nistp256"
  // loses its 11-character prefix and gives "nistp256"; a bare "ecdsa-sha2-" gives nullopt.
  if (!type.starts_with(kEcdsaTypePrefix)) return std::nullopt;
  std::string_view rest = type.substr(kEcdsaTypePrefix.size());
  if (rest.empty() || rest.find('\n') != std::string_view::npos) return std::nullopt;
  return rest;
}

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<const RsaPublicKey>> DecodeRsaPublicKey(ByteView blob, std::string id,
                                                               std::string group_id,
                                                               std::string comment) {
  // The same reader goes on to ReadRsaPublicKey, already past the type string, so nothing else may
  // be read from it in between.
  Reader r(blob);
  auto type = r.ReadText();
  if (!type) return Fail(type.error());
  if (*type != kKeyTypeRsa) return Fail(invalidKeyType("RSA", *type, blob));
  return ReadRsaPublicKey(r, std::move(id), std::move(group_id), std::move(comment));
}

Result<std::shared_ptr<const DsaPublicKey>> DecodeDsaPublicKey(ByteView blob, std::string id,
                                                               std::string group_id,
                                                               std::string comment) {
  Reader r(blob);
  auto type = r.ReadText();
  if (!type) return Fail(type.error());
  if (*type != kKeyTypeDsa) return Fail("Invalid SSH DSA key type: " + *type);
  // Four integers are read in wire order (p, q, g, y) and handed to the constructor in that order;
  // the first failed read ends decoding.
  BigInt v[4];
  for (auto& x : v) {
    auto b = r.ReadBigInt();
    if (!b) return Fail(b.error());
    x = std::move(*b);
  }
  return std::make_shared<const DsaPublicKey>(std::move(v[0]), std::move(v[1]), std::move(v[2]),
                                              std::move(v[3]), std::move(id), std::move(group_id),
                                              std::move(comment));
}

Result<std::shared_ptr<const Ed25519PublicKey>> DecodeEd25519PublicKey(ByteView blob,
                                                                       std::string id,
                                                                       std::string group_id,
                                                                       std::string comment) {
  Reader r(blob);
  auto type = r.ReadText();
  if (!type) return Fail(type.error());
  if (*type != kKeyTypeEd25519) return Fail(invalidKeyType("Ed25519", *type, blob));
  auto raw = r.ReadString();
  if (!raw) return Fail(raw.error());
  return std::make_shared<const Ed25519PublicKey>(std::move(*raw), std::move(id),
                                                  std::move(group_id), std::move(comment));
}

Result<std::shared_ptr<const EcdsaPublicKey>> DecodeEcdsaPublicKey(ByteView blob, std::string id,
                                                                   std::string group_id,
                                                                   std::string comment) {
  Reader r(blob);
  auto type = r.ReadText();
  if (!type) return Fail(type.error());
  // All three fields are read before any is judged, so a cut-off blob reports the read error
  // rather than a type mismatch.
  auto curve_id = r.ReadText();
  if (!curve_id) return Fail(curve_id.error());
  auto point = r.ReadStringView();
  if (!point) return Fail(point.error());

  auto word = ecdsaTypeCurve(*type);
  if (!word) return Fail("Invalid ECDSA key type: " + *type);
  // The blob names its curve twice and both must agree: type "ecdsa-sha2-nistp256" with identifier
  // "nistp384" fails here. Whether the curve is a known one is not checked at this point; the word
  // goes on to EcdsaKeyFromPoint.
  if (*curve_id != *word) {
    return Fail("ECDSA identifier " + *curve_id + " does not match key type " + *type);
  }
  return EcdsaKeyFromPoint(*curve_id, *point, std::move(id), std::move(group_id),
                           std::move(comment));
}

Result<PublicKeyPtr> DecodePublicKey(ByteView blob, std::string id, std::string group_id,
                                     std::string comment) {
  // This reader serves to look at the type name. Each decoder gets the full blob and reads the
  // name again from the start.
  Reader r(blob);
  auto name = r.ReadText();
  if (!name) return Fail(name.error());

  // Generic because each decoder returns a Result of its own key class; this widens it to the
  // common pointer and passes errors through.
  auto as_key = [](auto result) -> Result<PublicKeyPtr> {
    if (!result) return Fail(result.error());
    return PublicKeyPtr(std::move(*result));
  };
  // Returns the key held by the certificate, so callers of DecodePublicKey do not receive the
  // certificate itself.
  auto x509_key = [](auto result) -> Result<PublicKeyPtr> {
    if (!result) return Fail(result.error());
    return (*result)->PublicKey();
  };

  const std::string& n = *name;
  if (n == kKeyTypeRsa) {
    return as_key(DecodeRsaPublicKey(blob, std::move(id), std::move(group_id), std::move(comment)));
  }
  if (n == kKeyTypeDsa) {
    return as_key(DecodeDsaPublicKey(blob, std::move(id), std::move(group_id), std::move(comment)));
  }
  if (n == kKeyTypeEd25519) {
    return as_key(
        DecodeEd25519PublicKey(blob, std::move(id), std::move(group_id), std::move(comment)));
  }
  if (isOneOf(n, {kX509SshRsa, kX509Rsa2048Sha256, kX509EcdsaP256, kX509EcdsaP384,
                  kX509EcdsaP521})) {
    return x509_key(
        DecodeX509Certificate(blob, std::move(id), std::move(group_id), std::move(comment)));
  }
  if (isOneOf(n, {kX509SignRsa, kX509SignRsaSha256, kX509SignRsaSha512})) {
    return x509_key(
        DecodeSarnetX509Certificate(blob, std::move(id), std::move(group_id), std::move(comment)));
  }
  if (isOneOf(n, {kCertTypeRsa, kCertTypeDsa, kCertTypeEcdsaP256, kCertTypeEcdsaP384,
                  kCertTypeEcdsaP521})) {
    auto cert =
        DecodeOpenSshCertificate(blob, std::move(id), std::move(group_id), std::move(comment));
    if (!cert) return Fail(cert.error());
    return (*cert)->PublicKey();
  }
  // Matches by prefix, not by a list of curves, leaving it to DecodeEcdsaPublicKey to reject a bad
  // curve word.
  if (n.starts_with(kEcdsaTypePrefix)) {
    return as_key(
        DecodeEcdsaPublicKey(blob, std::move(id), std::move(group_id), std::move(comment)));
  }
  return Fail("Unsupported public key type " + n);
}

}  // namespace kovra::secsh

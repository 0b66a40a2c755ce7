/*
 * Builds, reads and writes X.509 certificates as SSH identities, and renders names and
 * fingerprints as text. The maker and the two decoders parse every certificate up front and return
 * a shared constant object that remembers its blob form, which Serialize uses to pick the layout.
 * The first certificate in the chain is the identity's own; PublicKey, SerializeSarnet and String
 * work from it alone. Those three check for an empty chain first, since an RFC 6187 blob with a
 * certificate count of zero decodes successfully.
 */
#include "secsh/x509_certificate.h"

#include <utility>

#include "encoding/hex.h"
#include "secsh/key_types.h"

namespace kovra::secsh {

namespace {

// Built at the first call and then shared, so it does not depend on the order in which static
// objects are initialised.
const Error& errInvalidChain() {
  static const Error err = Error::New("invalid certificate chain");
  return err;
}

// An unknown OID is returned as it came, so the result may point into the argument and must not
// outlive it.
std::string_view attributeName(std::string_view oid) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"2.5.4.3", "CN"},
      {"2.5.4.4", "SN"},
      {"2.5.4.5", "serialNumber"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.9", "streetAddress"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"2.5.4.12", "title"},
      {"2.5.4.17", "postalCode"},
      {"2.5.4.42", "GN"},
      {"2.5.4.43", "initials"},
      {"2.5.4.44", "generationQualifier"},
      {"2.5.4.46", "dnQualifier"},
      {"2.5.4.65", "pseudonym"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "emailAddress"},
      {"0.9.2342.19200300.100.1.1", "userid"},
  };
  for (const auto& [o, name] : kNames) {
    if (o == oid) return name;
  }
  return oid;
}

// Scans left to right and continues behind each hit in the source. Inserted text is never searched
// again, so `to` may contain `from`, as it does when PKIXNameToString escapes a separator.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at pos without moving it on, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

// Stores the parts unchecked; an empty chain is accepted here and dealt with by the methods that
// need a certificate.
SshX509Certificate::SshX509Certificate(std::string key_type,
                                       std::vector<crypto::Certificate> chain,
                                       std::vector<Bytes> ocsp_responses, std::string id,
                                       std::string comment, SshX509CertificateType form)
    : key_type_(std::move(key_type)),
      chain_(std::move(chain)),
      ocsp_(std::move(ocsp_responses)),
      id_(std::move(id)),
      comment_(std::move(comment)),
      form_(form) {}

Result<PublicKeyPtr> SshX509Certificate::PublicKey() const {
  if (chain_.empty()) return Fail(errInvalidChain());
  const crypto::CertificatePublicKey& pk = chain_.front().PublicKey();
  switch (pk.algorithm) {
    case crypto::CertificatePublicKey::Algorithm::kRsa:
      return PublicKeyPtr(MakeRsaPublicKey(pk.e, pk.n, id_, "", comment_));
    case crypto::CertificatePublicKey::Algorithm::kEcdsa: {
      // The curve is optional in the parsed key and has to be present before the point can be
      // decoded.
      if (!pk.curve) return Fail("unsupported ECDSA key type");
      auto key = crypto::EcdsaPublicKey::FromPoint(*pk.curve, pk.point);
      if (!key) return Fail(key.error());
      return NewPublicKey(std::move(*key), id_, "", comment_);
    }
    default:
      // Only the algorithm's name is carried over for other keys; NewPublicKey decides whether
      // that gives a key or an error.
      return NewPublicKey(OtherNativeKey{pk.algorithm_name}, id_, "", comment_);
  }
}

Result<Bytes> SshX509Certificate::Serialize() const {
  if (form_ == SshX509CertificateType::kSarnet) return SerializeSarnet();
  return serializeRfc6187();
}

// An empty chain is written as a count of zero and is no error, unlike in the Sarnet form. For
// type "RSA", one certificate of N bytes and no OCSP responses, the blob takes 7 + 4 + (4 + N) + 4
// = N + 19 bytes.
Result<Bytes> SshX509Certificate::serializeRfc6187() const {
  Writer w(1024);
  w.WriteString(key_type_);
  w.WriteU32(static_cast<uint32_t>(chain_.size()));
  for (const auto& c : chain_) w.WriteString(ByteView(c.Der()));
  w.WriteU32(static_cast<uint32_t>(ocsp_.size()));
  for (const auto& o : ocsp_) w.WriteString(ByteView(o));
  return w.Take();
}

// May be called whatever form the certificate came in. The layout has room for one certificate, so
// further chain members and the OCSP responses are left out.
Result<Bytes> SshX509Certificate::SerializeSarnet() const {
  if (chain_.empty()) return Fail(errInvalidChain());
  Writer w(1024);
  w.WriteString(key_type_);
  w.WriteString(ByteView(chain_.front().Der()));
  return w.Take();
}

std::string SshX509Certificate::String() const {
  // The return type has no place for an error, so an empty chain is reported as text.
  if (chain_.empty()) return "PARSE ERROR";
  const crypto::Certificate& c = chain_.front();
  std::string out = "X.509 Certificate:";
  out += "\n\tSubject: " + PKIXNameToString(", ", "\\", c.Subject());
  out += "\n\tIssuer:  " + PKIXNameToString(", ", "\\", c.Issuer());
  out += "\n\tSerial:  " + c.SerialNumberDecimal();
  return out;
}

Result<SshX509CertificatePtr> MakeX509Certificate(const std::vector<Bytes>& der_chain,
                                                  std::string id, std::string comment) {
  // Refusing an empty list here is what makes chain.front() valid below.
  if (der_chain.empty()) return Fail("Empty certificate chain");
  std::vector<crypto::Certificate> chain;
  chain.reserve(der_chain.size());
  for (const auto& der : der_chain) {
    auto cert = crypto::Certificate::FromDer(der);
    if (!cert) return Fail(cert.error());
    chain.push_back(std::move(*cert));
  }
  std::string key_type;
  // This reference points into the chain, so it is used only before the chain is moved into the
  // result.
  const auto& pk = chain.front().PublicKey();
  switch (pk.algorithm) {
    case crypto::CertificatePublicKey::Algorithm::kRsa: key_type = "RSA"; break;
    case crypto::CertificatePublicKey::Algorithm::kDsa: key_type = "DSA"; break;
    case crypto::CertificatePublicKey::Algorithm::kEcdsa: key_type = "ECDSA"; break;
    case crypto::CertificatePublicKey::Algorithm::kEd25519:
      return Fail("Unsupported certificate public key type: Ed25519");
    default:
      return Fail("Unsupported certificate public key type: " + pk.algorithm_name);
  }
  return std::make_shared<const SshX509Certificate>(std::move(key_type), std::move(chain),
                                                    std::vector<Bytes>{}, std::move(id),
                                                    std::move(comment),
                                                    SshX509CertificateType::kRfc6187);
}

Result<SshX509CertificatePtr> DecodeX509Certificate(ByteView blob, std::string id,
                                                    std::string /*group_id*/,
                                                    std::string comment) {
  Reader r(blob);
  auto key_type = r.ReadText();
  if (!key_type) return Fail(key_type.error());

  auto cert_count = r.ReadI32();
  if (!cert_count) return Fail(cert_count.error());
  std::vector<crypto::Certificate> chain;
  // Nothing is reserved from the count, which comes from the blob: a count larger than the data
  // ends at the first failed read. One bad certificate rejects the whole blob.
  for (int32_t i = 0; i < *cert_count; ++i) {
    auto der = r.ReadStringView();
    if (!der) return Fail(der.error());
    auto cert = crypto::Certificate::FromDer(*der);
    if (!cert) return Fail(cert.error());
    chain.push_back(std::move(*cert));
  }

  // This count must be present even when there are no responses. The responses are kept as raw
  // bytes and are not parsed here.
  auto ocsp_count = r.ReadI32();
  if (!ocsp_count) return Fail(ocsp_count.error());
  std::vector<Bytes> ocsp;
  for (int32_t i = 0; i < *ocsp_count; ++i) {
    auto response = r.ReadString();
    if (!response) return Fail(response.error());
    ocsp.push_back(std::move(*response));
  }

  // The type name is kept as read and not derived from the certificate's key, so Serialize writes
  // the same name back.
  return std::make_shared<const SshX509Certificate>(std::move(*key_type), std::move(chain),
                                                    std::move(ocsp), std::move(id),
                                                    std::move(comment),
                                                    SshX509CertificateType::kRfc6187);
}

// This form has no counts: the type name is followed directly by one certificate, so a decoded
// chain has exactly one member. The kSarnet mark makes Serialize return to this layout.
Result<SshX509CertificatePtr> DecodeSarnetX509Certificate(ByteView blob, std::string id,
                                                          std::string /*group_id*/,
                                                          std::string comment) {
  Reader r(blob);
  auto key_type = r.ReadText();
  if (!key_type) return Fail(key_type.error());
  auto der = r.ReadStringView();
  if (!der) return Fail(der.error());
  auto cert = crypto::Certificate::FromDer(*der);
  if (!cert) return Fail(cert.error());
  std::vector<crypto::Certificate> chain;
  chain.push_back(std::move(*cert));
  return std::make_shared<const SshX509Certificate>(std::move(*key_type), std::move(chain),
                                                    std::vector<Bytes>{}, std::move(id),
                                                    std::move(comment),
                                                    SshX509CertificateType::kSarnet);
}

// With separator ", " and a backslash as escape, CN "a, b" followed by O "x" gives "CN=a\, b,
// O=x": the separator inside the value is escaped, the one between attributes is not. An attribute
// without a known short name appears under its dotted OID, and an empty name gives an empty
// string.
std::string PKIXNameToString(std::string_view separator, std::string_view escape,
                             const std::vector<crypto::NameAttribute>& name) {
  std::string out;
  std::string escaped_separator = std::string(escape) + std::string(separator);
  for (size_t i = 0; i < name.size(); ++i) {
    if (i > 0) out += separator;
    out += attributeName(name[i].oid);
    out += "=";
    out += replaceAll(name[i].value, separator, escaped_separator);
  }
  return out;
}

// A SHA-1 value of 20 bytes becomes 40 digits and 19 blanks, 59 characters; SHA-256 gives 64 + 31
// = 95.
std::map<std::string, std::string> ComputeX509CertificateFingerPrint(
    const crypto::Certificate& cert) {
  return {
      {"SHA1", encoding::EncodeHexUpper(cert.Sha1Fingerprint(), " ")},
      {"SHA256", encoding::EncodeHexUpper(cert.Sha256Fingerprint(), " ")},
  };
}

}  // namespace kovra::secsh

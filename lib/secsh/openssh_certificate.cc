/*
 * Turns OpenSSH certificate blobs into certificate objects and back, and prints them as text.
 * DecodeOpenSshCertificate moves one Reader through the blob field by field, and Serialize writes
 * the same fields in the same order, so a change to one needs the matching change in the other.
 * Lists are strings that hold further strings: splitStrings and DecodeOptions unpack them,
 * EncodeOptions and Serialize pack them. Decoding stops at the first field that fails and returns
 * its error, so no half-filled certificate gets out.
 */
#include "secsh/openssh_certificate.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/local_time.h"
#include "secsh/key_types.h"
#include "secsh/public_key_cache.h"

namespace kovra::secsh {

namespace {

// Splits the content of a string into the strings it holds, until it ends.
Result<std::vector<std::string>> splitStrings(ByteView content) {
  // Empty content gives an empty list. One element that cannot be read fails the whole list.
  Reader r(content);
  std::vector<std::string> out;
  while (!r.Empty()) {
    auto s = r.ReadText();
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Empty Data and a single empty string look different: the first gives "name", the second "name=".
std::vector<std::string> optionLines(const std::vector<CertificateOption>& options) {
  std::vector<std::string> lines;
  lines.reserve(options.size());
  for (const auto& o : options) {
    if (o.Data.empty()) {
      lines.push_back(o.Name);
    } else {
      std::string line = o.Name + "=";
      for (size_t i = 0; i < o.Data.size(); ++i) {
        if (i > 0) line += ",";
        line += o.Data[i];
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Lines are indented one tab deeper than the title. The marker is used only when the list is empty
// and the caller asked for it.
void appendSection(std::string& out, std::string_view title,
                   const std::vector<std::string>& lines, bool none_marker) {
  out += "\n\t";
  out += title;
  if (lines.empty() && none_marker) out += " (none)";
  for (const auto& l : lines) {
    out += "\n\t\t";
    out += l;
  }
}

}  // namespace

std::string FormatLocalTime(std::chrono::sys_seconds t) {
  auto secs = static_cast<time_t>(t.time_since_epoch().count());
  const std::optional<std::tm> local = platform::LocalTime(secs);
  // Without a local time the raw count of seconds is printed after "@", so the caller still gets a
  // usable text.
  if (!local) return "@" + std::to_string(t.time_since_epoch().count());
  const std::tm& tm = *local;
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = platform::UtcOffset(secs);
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken first so that the divisions work on a positive number. An offset of -12600
    // seconds gives "-", then 12600 / 3600 = 3 and 210 % 60 = 30, so "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Reads pairs until the content ends; a name without its data string is an error. Names are not
// interpreted, and order and duplicates are kept, so that EncodeOptions can write the same list
// again.
Result<std::vector<CertificateOption>> DecodeOptions(ByteView content) {
  Reader r(content);
  std::vector<CertificateOption> out;
  while (!r.Empty()) {
    auto name = r.ReadText();
    if (!name) return Fail(name.error());
    auto data = r.ReadStringView();
    if (!data) return Fail(data.error());
    auto parts = splitStrings(*data);
    if (!parts) return Fail(parts.error());
    out.push_back(CertificateOption{std::move(*name), std::move(*parts)});
  }
  return out;
}

// The strings nest, so each inner one must be ended before the outer one. An option without data
// still writes an empty data string, which DecodeOptions needs to find the next name, and an empty
// list becomes one empty string.
Status EncodeOptions(Writer& w, const std::vector<CertificateOption>& options) {
  size_t all = w.BeginString();
  for (const auto& o : options) {
    w.WriteString(o.Name);
    size_t data = w.BeginString();
    for (const auto& d : o.Data) w.WriteString(d);
    w.EndString(data);
  }
  w.EndString(all);
  return {};
}

// The constructor is public and does not check the keys; this is the way to build a certificate
// that reports a missing one at once.
Result<std::shared_ptr<const OpenSshCertificate>> OpenSshCertificate::Make(Fields fields) {
  if (!fields.Key || !fields.SignatureKey) return Fail("OpenSSH certificate without a key");
  return std::make_shared<const OpenSshCertificate>(std::move(fields));
}

Result<std::shared_ptr<const OpenSshCertificate>> DecodeOpenSshCertificate(ByteView blob,
                                                                           std::string id,
                                                                           std::string group_id,
                                                                           std::string comment,
                                                                           PublicKeyCache* ca_keys) {
  Reader r(blob);
  OpenSshCertificate::Fields f;

  // The type must be known before the key is read, because it alone decides which key fields
  // follow the nonce.
  auto key_type = r.ReadText();
  if (!key_type) return Fail(key_type.error());
  f.KeyType = std::move(*key_type);
  auto nonce = r.ReadString();
  if (!nonce) return Fail(nonce.error());
  f.Nonce = std::move(*nonce);

  if (f.KeyType == kCertTypeRsa) {
    // Reads from the same Reader, which has to stand at the serial number afterwards. The labels
    // are moved in just one of the branches, so each branch may consume them.
    auto key = ReadRsaPublicKey(r, std::move(id), std::move(group_id), std::move(comment));
    if (!key) return Fail(key.error());
    f.Key = std::move(*key);
  } else if (f.KeyType == kCertTypeDsa) {
    // These are p, q, g and y, in the order of the certificate format.
    BigInt v[4];
    for (auto& x : v) {
      auto b = r.ReadBigInt();
      if (!b) return Fail(b.error());
      x = std::move(*b);
    }
    f.Key = std::make_shared<const DsaPublicKey>(std::move(v[0]), std::move(v[1]),
                                                 std::move(v[2]), std::move(v[3]), std::move(id),
                                                 std::move(group_id), std::move(comment));
  } else if (f.KeyType == kCertTypeEcdsaP256 || f.KeyType == kCertTypeEcdsaP384 ||
             f.KeyType == kCertTypeEcdsaP521) {
    // The identifier names the curve, whatever the type name says.
    auto curve_id = r.ReadText();
    if (!curve_id) return Fail(curve_id.error());
    auto point = r.ReadStringView();
    if (!point) return Fail(point.error());
    auto key = EcdsaKeyFromPoint(*curve_id, *point, std::move(id), std::move(group_id),
                                 std::move(comment));
    if (!key) return Fail(key.error());
    f.Key = std::move(*key);
  } else {
    // The length of an unknown type's key fields is not known, so the serial number after them
    // could not be found.
    return Fail("Unsupported OpenSSH certificate type: " + f.KeyType);
  }

  // The wire value is unsigned and is held here as signed. Serialize casts it back to the same 64
  // bits, so a serial of all ones is kept as -1 and is written as all ones again.
  auto serial = r.ReadI64();
  if (!serial) return Fail(serial.error());
  f.Serial = *serial;
  auto cert_type = r.ReadI32();
  if (!cert_type) return Fail(cert_type.error());
  f.CertType = *cert_type;
  auto key_id = r.ReadText();
  if (!key_id) return Fail(key_id.error());
  f.KeyId = std::move(*key_id);

  // A single string wraps all the names; when it is empty, the list is empty.
  auto principals = r.ReadStringView();
  if (!principals) return Fail(principals.error());
  auto names = splitStrings(*principals);
  if (!names) return Fail(names.error());
  f.ValidPrincipals = std::move(*names);

  auto after = r.ReadI64();
  if (!after) return Fail(after.error());
  f.ValidAfter = OpenSshCertificate::Seconds(std::chrono::seconds(*after));
  // The format writes "forever" as all ones, which becomes -1 here, one second before 1970. A
  // plain comparison with the current time would take that for long past.
  auto before = r.ReadI64();
  if (!before) return Fail(before.error());
  f.ValidBefore = OpenSshCertificate::Seconds(std::chrono::seconds(*before));

  auto critical = r.ReadStringView();
  if (!critical) return Fail(critical.error());
  auto critical_options = DecodeOptions(*critical);
  if (!critical_options) return Fail(critical_options.error());
  f.CriticalOptions = std::move(*critical_options);
  auto extensions = r.ReadStringView();
  if (!extensions) return Fail(extensions.error());
  auto extension_options = DecodeOptions(*extensions);
  if (!extension_options) return Fail(extension_options.error());
  f.Extensions = std::move(*extension_options);

  // Read only to move on to the CA key. The content is not kept, and Serialize writes an empty
  // string in its place.
  if (auto reserved = r.ReadStringView(); !reserved) return Fail(reserved.error());

  // The check below peeks at the type with a Reader of its own, so the decoding after it still
  // gets the blob from its first byte.
  auto ca_blob = r.ReadStringView();
  if (!ca_blob) return Fail(ca_blob.error());
  // A certificate never signs another: decoding one here would recurse as
  // deep as the blob nests.
  if (Reader ca_reader(*ca_blob); ca_reader.ReadText().value_or("").ends_with(kCertTypeSuffix)) {
    static const Error ca_is_certificate = Error::New("Invalid certificate: the CA key is a certificate");
    return Fail(ca_is_certificate);
  }
  auto ca = ca_keys != nullptr ? ca_keys->Decode(*ca_blob, "CA", "", "CA Public Key")
                                : DecodePublicKey(*ca_blob, "CA", "", "CA Public Key");
  if (!ca) return Fail(ca.error());
  f.SignatureKey = std::move(*ca);

  auto signature = r.ReadString();
  if (!signature) return Fail(signature.error());
  // Unsigned, it is no certificate, and its blob could not be written back:
  // Serialize leaves an empty signature out.
  if (signature->empty()) {
    static const Error unsigned_certificate = Error::New("Invalid certificate: no signature");
    return Fail(unsigned_certificate);
  }
  f.Signature = std::move(*signature);

  // Both keys have been assigned on every path that gets here, so the check in Make is not
  // repeated.
  return std::make_shared<const OpenSshCertificate>(std::move(f));
}

std::vector<std::string> OpenSshCertificate::CriticalOptionsStringArray() const {
  return optionLines(f_.CriticalOptions);
}

std::vector<std::string> OpenSshCertificate::ExtensionsStringArray() const {
  return optionLines(f_.Extensions);
}

Result<Bytes> OpenSshCertificate::Serialize() const {
  if (!f_.Key || !f_.SignatureKey) return Fail("OpenSSH certificate without a key");
  // Done before any writing because the size of this blob goes into the Writer's constructor.
  auto ca_blob = f_.SignatureKey->Serialize();
  if (!ca_blob) return Fail(ca_blob.error());

  Writer w(512 + ca_blob->size() + f_.Signature.size());
  w.WriteString(f_.KeyType);
  w.WriteString(ByteView(f_.Nonce));
  // The key writes its own fields between the nonce and the serial number, the part that differs
  // by key type.
  if (auto st = f_.Key->SerializeOpenSshCert(w); !st) return Fail(st.error());
  w.WriteU64(static_cast<uint64_t>(f_.Serial));
  w.WriteU32(static_cast<uint32_t>(f_.CertType));
  w.WriteString(f_.KeyId);
  size_t principals = w.BeginString();
  for (const auto& p : f_.ValidPrincipals) w.WriteString(p);
  w.EndString(principals);
  w.WriteU64(static_cast<uint64_t>(f_.ValidAfter.time_since_epoch().count()));
  w.WriteU64(static_cast<uint64_t>(f_.ValidBefore.time_since_epoch().count()));
  (void)EncodeOptions(w, f_.CriticalOptions);
  (void)EncodeOptions(w, f_.Extensions);
  w.WriteString(std::string_view());  // reserved
  w.WriteString(ByteView(*ca_blob));
  // Without a signature the blob ends after the CA key. In the OpenSSH format those are the bytes
  // a CA signs, but DecodeOpenSshCertificate does not accept them as a certificate.
  if (!f_.Signature.empty()) w.WriteString(ByteView(f_.Signature));
  return w.Take();
}

std::string OpenSshCertificate::String() const {
  std::string out = "OpenSSH Certificate:";
  out += "\n\tType: " + f_.KeyType;
  // A missing key leaves the fingerprint blank instead of being dereferenced, since the
  // constructor lets null keys through.
  out += "\n\tPublic key: " + (f_.Key ? Fingerprint(*f_.Key) : std::string());
  out += "\n\tSigning CA: " + (f_.SignatureKey ? Fingerprint(*f_.SignatureKey) : std::string());
  out += "\n\tKey ID: \"" + f_.KeyId + "\"";
  out += "\n\tSerial: " + std::to_string(f_.Serial);
  out += "\n\tValid: from " + FormatLocalTime(f_.ValidAfter) + " to " +
         FormatLocalTime(f_.ValidBefore);
  // An empty list of principals prints the bare title, while the two option sections below add "
  // (none)".
  appendSection(out, "Principals:", f_.ValidPrincipals, false);
  appendSection(out, "Critical Options:", CriticalOptionsStringArray(), true);
  appendSection(out, "Extensions:", ExtensionsStringArray(), true);
  return out;
}

}  // namespace kovra::secsh

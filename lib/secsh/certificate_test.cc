/*
 * Tests the decoding, re-encoding and text output of OpenSSH and X.509 certificates against the
 * ssh-keygen and openssl tools. Helpers run the tools through KeygenDir and return file paths, the
 * tests load the blobs from those files, and the results are compared with the tools' own
 * fingerprints and with blobs built by Writer. Further tests cut, alter or splice valid blobs to
 * reach the error paths. Tests share keys by name, so a helper called again with the same name
 * must get the same arguments. Text with dates depends on the TZ variable, which ScopedTimeZone
 * sets and restores.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "encoding/base64.h"
#include "secsh/key_types.h"
#include "secsh/openssh_certificate.h"
#include "secsh/public_key.h"
#include "tests/support/host_command.h"
#include "tests/support/ssh_keygen_fixture.h"
#include "secsh/x509_certificate.h"

namespace kovra::secsh {
namespace {

using testutil::KeygenDir;
using testutil::ReadBytes;
using testutil::ReadFile;
using testutil::RunCommand;
using testutil::Words;

// Public key and certificate files hold "type base64 comment", so the blob is the second word. A
// short file or bad base64 gives an empty blob, which makes the caller's decode fail.
Bytes blobOfFile(const std::string& path) {
  auto words = Words(ReadFile(path));
  EXPECT_GE(words.size(), 2u) << path;
  if (words.size() < 2) return {};
  return encoding::DecodeBase64(words[1], encoding::Base64::kStd).value_or(Bytes{});
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sets the local time zone for one test, in the form both C libraries read
// ("<name><hours west>[:<minutes>]").
class ScopedTimeZone {
 public:
  // Copies the old value before setting the new one, because the pointer getenv returns may not
  // survive a change of the environment.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    kovra::testing::SetEnv("TZ", tz);
  }
  // Passes nullptr when TZ was not set before, so that case stays distinct from TZ set to an empty
  // string.
  ~ScopedTimeZone() { kovra::testing::SetEnv("TZ", old_ ? old_->c_str() : nullptr); }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// Keys and certificates signed by ssh-keygen, made once per process.
struct SignedKey {
  std::string key;   // private key path; the public key is key + ".pub"
  std::string cert;  // key + "-cert.pub"
};

// Tests call this again with the arguments they gave to sign(), to get the path of the CA that
// signed a certificate.
std::optional<std::string> makeCa(const std::string& name, const std::string& args) {
  return KeygenDir::Get().Key(name, args);
}

// Makes the CA and the key, then has ssh-keygen sign a copy of the public key. `ca_name` picks the
// CA, so certificates can share one. Returns nullopt when a step fails.
std::optional<SignedKey> sign(const std::string& name, const std::string& key_args,
                              const std::string& ca_name, const std::string& ca_args,
                              const std::string& sign_args) {
  auto ca = makeCa(ca_name, ca_args);
  auto key = KeygenDir::Get().Key(name, key_args);
  if (!ca || !key) return std::nullopt;
  // TZ=UTC makes ssh-keygen read the -V dates as UTC, which the fixed epoch seconds in the host
  // test depend on. The last argument holds both public keys' text, so it changes when either key
  // does.
  auto dir = KeygenDir::Get().Make(
      "cert-" + name,
      "cp '" + *key + ".pub' key.pub && TZ=UTC ssh-keygen -q -s '" + *ca + "' " + sign_args +
          " key.pub",
      ReadFile(*key + ".pub") + ReadFile(*ca + ".pub"));
  // ssh-keygen names its output after the input: key.pub gives key-cert.pub.
  if (!dir) return std::nullopt;
  return SignedKey{*key, (*dir / "key-cert.pub").generic_string()};
}

// A user certificate that fills each part the text form prints: two principals, two critical
// options, an extension with a value, and the default extensions less port forwarding.
std::optional<SignedKey> userRsaCert() {
  return sign("rsa", "-t rsa -b 2048", "ca", "-t ed25519",
              "-I user-key-id -n alice,bob -z 42 -V always:forever "
              "-O force-command='/bin/true -x' -O source-address=127.0.0.1/32,10.0.0.0/8 "
              "-O no-port-forwarding -O extension:custom@kovra.dev=val");
}

// A host certificate (-h) with a bounded validity and no options. Its ECDSA CA differs from the
// Ed25519 one the other kinds use.
std::optional<SignedKey> hostEcdsaCert() {
  return sign("ecdsa384", "-t ecdsa -b 384", "ca-ecdsa", "-t ecdsa -b 256",
              "-h -I host-key-id -n host.example,127.0.0.1 -z 7 "
              "-V 20200101000000:20300101000000");
}

// `name` also serves as the key's name in KeygenDir. `cert_type` is the type at the front of the
// certificate blob and `key_type` the type of the plain key inside.
struct CertKind {
  const char* name;
  const char* key_args;
  const char* cert_type;
  const char* key_type;
};

// Ed25519 is absent because the decoder refuses its certificates; BadCertificates covers that.
const CertKind kCertKinds[] = {
    {"rsa", "-t rsa -b 2048", "ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
    {"ecdsa256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
     "ecdsa-sha2-nistp256"},
    {"ecdsa384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384-cert-v01@openssh.com",
     "ecdsa-sha2-nistp384"},
    {"ecdsa521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
     "ecdsa-sha2-nistp521"},
    {"dsa", "-t dsa", "ssh-dss-cert-v01@openssh.com", "ssh-dss"},
};

// Sends two kinds to the richer certificates so that the loops over kCertKinds also meet options,
// extensions and validity limits. The rest get a plain user certificate.
std::optional<SignedKey> certOf(const CertKind& kind) {
  if (std::string(kind.name) == "rsa") return userRsaCert();
  if (std::string(kind.name) == "ecdsa384") return hostEcdsaCert();
  return sign(kind.name, kind.key_args, "ca", "-t ed25519", "-I plain -n someone");
}

TEST(OpenSshCertificateTest, RoundTripsWhatSshKeygenSigns) {
  for (const auto& kind : kCertKinds) {
    SCOPED_TRACE(kind.name);
    auto signed_key = certOf(kind);
    if (!signed_key) {
      // Some ssh-keygen builds have no DSA, so that kind alone may be skipped; a failure for
      // another kind stops the test.
      ASSERT_STREQ(kind.name, "dsa") << "ssh-keygen failed";
      continue;
    }
    Bytes blob = blobOfFile(signed_key->cert);
    auto cert = DecodeOpenSshCertificate(blob, "id", "grp", "comment");
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ((*cert)->Type(), kind.cert_type);
    // Compares whole blobs, so a field that is dropped, reordered or re-encoded differently shows
    // up here.
    EXPECT_EQ((*cert)->Serialize().value(), blob);

    // The inner key is the key that was signed, with our labels.
    auto plain = DecodePublicKey(blobOfFile(signed_key->key + ".pub"), "", "", "");
    ASSERT_TRUE(plain);
    auto inner = (*cert)->PublicKey().value();
    EXPECT_EQ(inner->Type(), kind.key_type);
    // Compares fingerprints because the two key objects carry different labels.
    EXPECT_EQ(Fingerprint(*inner), Fingerprint(**plain));
    EXPECT_EQ(inner->ID(), "id");
    EXPECT_EQ(inner->GroupID(), "grp");
    EXPECT_EQ(inner->Comment(), "comment");

    // DecodePublicKey takes certificate blobs too.
    auto via_decoder = DecodePublicKey(blob, "id", "grp", "comment");
    ASSERT_TRUE(via_decoder) << via_decoder.error().Message();
    // Expects the plain key type: given a certificate, DecodePublicKey returns the key inside it,
    // and the serialized form is the plain key's.
    EXPECT_EQ((*via_decoder)->Type(), kind.key_type);
    EXPECT_EQ((*via_decoder)->Serialize().value(), (*plain)->Serialize().value());

    // The CA key is labelled as such, and is the key that signed.
    const auto& ca = (*cert)->SignatureKey();
    EXPECT_EQ(ca->ID(), "CA");
    EXPECT_EQ(ca->GroupID(), "");
    EXPECT_EQ(ca->Comment(), "CA Public Key");
    // Must follow certOf and hostEcdsaCert: the ecdsa384 certificate is signed by "ca-ecdsa", the
    // others by "ca".
    auto ca_path = std::string(kind.name) == "ecdsa384" ? makeCa("ca-ecdsa", "-t ecdsa -b 256")
                                                        : makeCa("ca", "-t ed25519");
    ASSERT_TRUE(ca_path);
    auto listed = RunCommand("ssh-keygen -l -E sha256 -f '" + *ca_path + ".pub'");
    ASSERT_TRUE(listed);
    // ssh-keygen -l prints the bit size, the fingerprint, the comment and the type, so word 1 is
    // the fingerprint.
    EXPECT_EQ(Fingerprint(*ca), Words(*listed).at(1));
  }
}

TEST(OpenSshCertificateTest, UserCertificateFieldsAndText) {
  auto signed_key = userRsaCert();
  ASSERT_TRUE(signed_key);
  auto cert = DecodeOpenSshCertificate(blobOfFile(signed_key->cert), "", "", "");
  ASSERT_TRUE(cert) << cert.error().Message();
  const auto& c = **cert;
  // Type 1 is a user certificate; the host certificate below, signed with -h, has type 2.
  EXPECT_EQ(c.CertType(), 1);
  EXPECT_EQ(c.Serial(), 42);
  EXPECT_EQ(c.KeyId(), "user-key-id");
  EXPECT_EQ(c.ValidPrincipals(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(c.ValidAfter().time_since_epoch().count(), 0);
  // The 64-bit field is held as a signed count of seconds, so all ones reads as -1.
  EXPECT_EQ(c.ValidBefore().time_since_epoch().count(), -1);  // all ones: forever
  // The list of addresses is one string with a comma in it, not two values.
  EXPECT_EQ(c.CriticalOptions(),
            (std::vector<CertificateOption>{{"force-command", {"/bin/true -x"}},
                                            {"source-address", {"127.0.0.1/32,10.0.0.0/8"}}}));
  // permit-port-forwarding is missing because the certificate was signed with no-port-forwarding.
  // An extension with a value is joined to its name with "=".
  const std::vector<std::string> extensions = {"custom@kovra.dev=val", "permit-X11-forwarding",
                                               "permit-agent-forwarding", "permit-pty",
                                               "permit-user-rc"};
  EXPECT_EQ(c.ExtensionsStringArray(), extensions);
  EXPECT_EQ(c.Nonce().size(), 32u);
  EXPECT_FALSE(c.Signature().empty());

  // The expected text is split around the Valid line, the one part that changes with the time
  // zone.
  std::string head = "OpenSSH Certificate:\n"
                     "\tType: ssh-rsa-cert-v01@openssh.com\n"
                     "\tPublic key: " + Fingerprint(*c.PublicKey().value()) + "\n"
                     "\tSigning CA: " + Fingerprint(*c.SignatureKey()) + "\n"
                     "\tKey ID: \"user-key-id\"\n"
                     "\tSerial: 42\n";
  std::string tail = "\tPrincipals:\n"
                     "\t\talice\n"
                     "\t\tbob\n"
                     "\tCritical Options:\n"
                     "\t\tforce-command=/bin/true -x\n"
                     "\t\tsource-address=127.0.0.1/32,10.0.0.0/8\n"
                     "\tExtensions:\n"
                     "\t\tcustom@kovra.dev=val\n"
                     "\t\tpermit-X11-forwarding\n"
                     "\t\tpermit-agent-forwarding\n"
                     "\t\tpermit-pty\n"
                     "\t\tpermit-user-rc";
  {
    // The "forever" end is -1 second from the epoch, so it prints as the last second of 1969.
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(c.String(),
              head + "\tValid: from 1970-01-01T00:00:00Z to 1969-12-31T23:59:59Z\n" + tail);
  }
  {
    // TZ counts hours west of UTC, so -02:30 means 2.5 hours east. The epoch becomes
    // 02:30:00+02:30 and the second before it 02:29:59.
    ScopedTimeZone tz("XYZ-02:30");
    EXPECT_EQ(c.String(),
              head + "\tValid: from 1970-01-01T02:30:00+02:30 to 1970-01-01T02:29:59+02:30\n" +
                  tail);
  }
}

TEST(OpenSshCertificateTest, HostCertificateFieldsAndText) {
  auto signed_key = hostEcdsaCert();
  ASSERT_TRUE(signed_key);
  auto cert = DecodeOpenSshCertificate(blobOfFile(signed_key->cert), "", "", "");
  ASSERT_TRUE(cert) << cert.error().Message();
  const auto& c = **cert;
  EXPECT_EQ(c.CertType(), 2);
  EXPECT_EQ(c.Serial(), 7);
  EXPECT_EQ(c.ValidPrincipals(), (std::vector<std::string>{"host.example", "127.0.0.1"}));
  // 1577836800 is 2020-01-01 and 1893456000 is 2030-01-01, both midnight UTC, matching the -V
  // range.
  EXPECT_EQ(c.ValidAfter().time_since_epoch().count(), 1577836800);
  EXPECT_EQ(c.ValidBefore().time_since_epoch().count(), 1893456000);
  EXPECT_TRUE(c.CriticalOptions().empty());
  // ssh-keygen adds its default permit-* extensions to user certificates only.
  EXPECT_TRUE(c.Extensions().empty());

  // Set before String() is called, because the dates are printed in local time.
  ScopedTimeZone tz("UTC0");
  std::string text = c.String();
  EXPECT_NE(text.find("\n\tValid: from 2020-01-01T00:00:00Z to 2030-01-01T00:00:00Z\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n\tPrincipals:\n\t\thost.example\n\t\t127.0.0.1\n"), std::string::npos);
  // Empty option lists print "(none)" on the heading's line, and the text has no newline at the
  // end.
  EXPECT_TRUE(text.ends_with("\n\tCritical Options: (none)\n\tExtensions: (none)")) << text;
}

TEST(OpenSshCertificateTest, IdentifierNamesTheCurve) {
  auto signed_key = hostEcdsaCert();
  ASSERT_TRUE(signed_key);
  Bytes blob = blobOfFile(signed_key->cert);
  // Rename the nistp384 certificate to the nistp256 type; the identifier
  // inside still says nistp384.
  Reader r(blob);
  // Read only to move past the type name; r.Rest() is then the remainder of the certificate,
  // unchanged.
  ASSERT_TRUE(r.ReadString());
  Writer w;
  w.WriteString(kCertTypeEcdsaP256);
  w.WriteRaw(r.Rest());
  auto cert = DecodeOpenSshCertificate(w.bytes(), "", "", "");
  ASSERT_TRUE(cert) << cert.error().Message();
  // The curve comes from the identifier inside the blob, not from the type name in front.
  EXPECT_EQ((*cert)->PublicKey().value()->Type(), "ecdsa-sha2-nistp384");
  // Re-encoding keeps the outer type as it was given, mismatch included.
  EXPECT_EQ((*cert)->Serialize().value(), w.bytes());
}

TEST(OpenSshCertificateTest, HandMadeCertificate) {
  auto signed_key = userRsaCert();
  ASSERT_TRUE(signed_key);
  auto decoded = DecodeOpenSshCertificate(blobOfFile(signed_key->cert), "", "", "");
  ASSERT_TRUE(decoded);

  // Starting from a real certificate keeps a valid key, nonce and CA key, so only the fields
  // changed below differ.
  OpenSshCertificate::Fields f = (*decoded)->fields();
  // One option with two values and one with none, which ssh-keygen did not produce above. They
  // print as "two=a,b" and a bare "bare".
  f.CriticalOptions = {{"two", {"a", "b"}}, {"bare", {}}};
  f.Extensions = {};
  f.ValidPrincipals = {};
  f.Signature = {};
  auto made = OpenSshCertificate::Make(f);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->CriticalOptionsStringArray(), (std::vector<std::string>{"two=a,b", "bare"}));
  std::string text = (*made)->String();
  // With no principals the heading stands alone, without the "(none)" that empty options get.
  EXPECT_NE(text.find("\n\tPrincipals:\n\tCritical Options:\n\t\ttwo=a,b\n\t\tbare\n\tExtensions: (none)"),
            std::string::npos)
      << text;

  // An empty signature is left out; everything before it reads back.
  auto blob = (*made)->Serialize();
  ASSERT_TRUE(blob);
  auto ca_blob = f.SignatureKey->Serialize().value();
  Writer tail;
  tail.WriteString(ByteView(ca_blob));
  ASSERT_GE(blob->size(), tail.size());
  // The blob must end with the CA key string. If an empty signature were written, four zero bytes
  // would follow it.
  EXPECT_TRUE(std::equal(tail.bytes().begin(), tail.bytes().end(), blob->end() - tail.size()));
  // Adds a signature string by hand to complete the blob. Its content is arbitrary, since decoding
  // does not verify it.
  Writer with_sig;
  with_sig.WriteRaw(ByteView(*blob));
  with_sig.WriteString(std::string_view("sig"));
  auto back = DecodeOpenSshCertificate(with_sig.bytes(), "", "", "");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->CriticalOptions(), f.CriticalOptions);
  EXPECT_EQ((*back)->Signature(), str("sig"));

  // A certificate as the CA key is refused, not decoded in turn.
  Writer nested;
  // Cuts off the CA key string, which is the last tail.size() bytes, so that a whole certificate
  // can take its place.
  nested.WriteRaw(ByteView(*blob).first(blob->size() - tail.size()));
  nested.WriteString(ByteView(blobOfFile(signed_key->cert)));
  nested.WriteString(std::string_view("sig"));
  auto refused = DecodeOpenSshCertificate(nested.bytes(), "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Invalid certificate: the CA key is a certificate");

  // Nor is a certificate with an empty signature: its blob would not read back.
  Writer unsigned_cert;
  unsigned_cert.WriteRaw(ByteView(*blob));
  unsigned_cert.WriteString(std::string_view(""));
  auto no_signature = DecodeOpenSshCertificate(unsigned_cert.bytes(), "", "", "");
  ASSERT_FALSE(no_signature);
  EXPECT_EQ(no_signature.error().Message(), "Invalid certificate: no signature");

  // An Ed25519 inner key has no certificate form.
  f.Key = std::make_shared<const Ed25519PublicKey>(Bytes(32, 1), "", "", "");
  // Make() accepts the Ed25519 key; the failure comes only when the certificate is serialized.
  auto ed = OpenSshCertificate::Make(f).value()->Serialize();
  ASSERT_FALSE(ed);
  EXPECT_EQ(ed.error().Message(), "Not implemented");
}

// The two decoders word the refusal of an Ed25519 certificate differently, so each message is
// checked on its own. The cases after that feed option lists to DecodeOptions directly.
TEST(OpenSshCertificateTest, BadCertificates) {
  auto ed = sign("ed25519", "-t ed25519", "ca", "-t ed25519", "-I ed -n x");
  ASSERT_TRUE(ed);
  auto via_decoder = DecodePublicKey(blobOfFile(ed->cert), "", "", "");
  ASSERT_FALSE(via_decoder);
  EXPECT_EQ(via_decoder.error().Message(),
            "Unsupported public key type ssh-ed25519-cert-v01@openssh.com");
  auto direct = DecodeOpenSshCertificate(blobOfFile(ed->cert), "", "", "");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(),
            "Unsupported OpenSSH certificate type: ssh-ed25519-cert-v01@openssh.com");

  // Options whose content is cut or malformed.
  struct Case {
    const char* name;
    Bytes content;
    const Error* want;
  };
  // An option is a name string followed by a data string, which holds further strings. In "data
  // missing" the name is complete and no byte of the data length follows, hence ErrEOF. In "inner
  // string cut" the data is a whole 4 bytes, but they announce 9 more.
  const Case cases[] = {
      {"name cut", {0, 0, 0, 5, 'a'}, &ErrTruncatedData()},
      {"data missing", {0, 0, 0, 1, 'a'}, &ErrEOF()},
      {"data cut", {0, 0, 0, 1, 'a', 0, 0}, &ErrUnexpectedEOF()},
      {"inner string cut", {0, 0, 0, 1, 'a', 0, 0, 0, 4, 0, 0, 0, 9}, &ErrTruncatedData()},
      {"inner length cut", {0, 0, 0, 1, 'a', 0, 0, 0, 3, 0, 0, 0}, &ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    auto opts = DecodeOptions(c.content);
    ASSERT_FALSE(opts) << c.name;
    EXPECT_TRUE(opts.error().Is(*c.want)) << c.name << ": " << opts.error().Message();
  }
  // No content is a valid, empty list, not an end-of-input error.
  EXPECT_TRUE(DecodeOptions({}).value().empty());
}

TEST(OpenSshCertificateTest, EveryTruncationFails) {
  for (const auto& kind : kCertKinds) {
    SCOPED_TRACE(kind.name);
    auto signed_key = certOf(kind);
    // A kind that ssh-keygen cannot make is skipped; RoundTripsWhatSshKeygenSigns reports failures
    // other than DSA.
    if (!signed_key) continue;
    Bytes blob = blobOfFile(signed_key->cert);
    for (size_t n = 0; n < blob.size(); ++n) {
      // A separate copy of exactly n bytes, so a read past the end cannot land in the rest of the
      // valid blob.
      std::vector<uint8_t> cut(blob.begin(), blob.begin() + n);
      auto key = DecodePublicKey(cut, "", "", "");
      ASSERT_FALSE(key) << "prefix " << n;
      const Error& e = key.error();
      // Accepts only the three end-of-input sentinels: a cut blob must be reported as cut, not as
      // some other kind of bad certificate.
      EXPECT_TRUE(e.Is(ErrEOF()) || e.Is(ErrUnexpectedEOF()) || e.Is(ErrTruncatedData()))
          << "prefix " << n << ": " << e.Message();
    }
  }
}

// Every single-byte change of a valid certificate decodes or fails cleanly;
// lengths that grow past the end are caught.
TEST(OpenSshCertificateTest, ByteChangesNeverCrash) {
  auto signed_key = userRsaCert();
  ASSERT_TRUE(signed_key);
  Bytes blob = blobOfFile(signed_key->cert);
  for (size_t i = 0; i < blob.size(); ++i) {
    // Zero, a large positive byte and all ones. In the high byte of a length they give a small
    // value, one near 2^31 and one near 2^32.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0xff}}) {
      // Starts from the valid blob each time, so one byte at most differs. The result is ignored
      // because some changes still decode.
      std::vector<uint8_t> changed = blob;
      changed[i] = v;
      (void)DecodePublicKey(changed, "", "", "");
    }
  }
}

// X.509 certificates made by openssl, once per process.
std::optional<std::string> x509Cert(const std::string& name, const std::string& newkey) {
  // The comma in the organization tests escaping in the printed name, and the serial is too large
  // for 64 bits. The certificate is self-signed, so subject and issuer are equal; -nodes leaves
  // the key unencrypted so openssl asks for no passphrase.
  auto dir = KeygenDir::Get().Make(
      "x509-" + name, "openssl req -x509 -newkey " + newkey +
                          " -nodes -keyout key.pem -outform DER -out cert.der"
                          " -subj '/C=US/O=Acme, Inc./CN=kovra test' -days 1"
                          " -set_serial 1234567890123456789012345");
  if (!dir) return std::nullopt;
  return (*dir / "cert.der").generic_string();
}

// Writes the type name, a count and that many certificates, then a count and that many OCSP
// responses. The counts are plain uint32 values, not string lengths.
Bytes rfc6187Blob(std::string_view type, const std::vector<Bytes>& ders,
                  const std::vector<Bytes>& ocsp) {
  Writer w;
  w.WriteString(type);
  w.WriteU32(static_cast<uint32_t>(ders.size()));
  for (const auto& d : ders) w.WriteString(ByteView(d));
  w.WriteU32(static_cast<uint32_t>(ocsp.size()));
  for (const auto& o : ocsp) w.WriteString(ByteView(o));
  return w.Take();
}

TEST(X509CertificateTest, IdentityFromTheCa) {
  auto rsa = x509Cert("x509-rsa", "rsa:2048");
  ASSERT_TRUE(rsa);
  Bytes der = ReadBytes(*rsa);

  auto cert = MakeX509Certificate({der}, "cert-id", "cert comment");
  ASSERT_TRUE(cert) << cert.error().Message();
  // A certificate built from DER takes its public key algorithm as its type, and the same word
  // goes to the front of its blob. The key taken from it has the SSH name.
  EXPECT_EQ((*cert)->Type(), "RSA");
  EXPECT_EQ((*cert)->Form(), SshX509CertificateType::kRfc6187);
  EXPECT_TRUE((*cert)->OCSPResponse().empty());
  EXPECT_EQ((*cert)->Serialize().value(), rfc6187Blob("RSA", {der}, {}));

  auto key = (*cert)->PublicKey();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ((*key)->Type(), "ssh-rsa");
  EXPECT_EQ((*key)->ID(), "cert-id");
  // MakeX509Certificate takes no group, so the key has none.
  EXPECT_EQ((*key)->GroupID(), "");
  EXPECT_EQ((*key)->Comment(), "cert comment");
  // The same key as ssh-keygen converts from the certificate.
  auto converted = RunCommand("openssl x509 -inform DER -in '" + *rsa +
                              "' -noout -pubkey | ssh-keygen -i -m PKCS8 -f /dev/stdin");
  // openssl prints the certificate's public key as PEM and ssh-keygen turns that into "ssh-rsa
  // base64", so word 1 is the expected blob.
  ASSERT_TRUE(converted);
  auto want = DecodePublicKey(encoding::DecodeBase64(Words(*converted).at(1),
                                                     encoding::Base64::kStd).value(),
                              "", "", "");
  ASSERT_TRUE(want);
  EXPECT_EQ(Fingerprint(**key), Fingerprint(**want));

  // The comma inside "Acme, Inc." is escaped so that it cannot be taken for the separator between
  // attributes.
  EXPECT_EQ((*cert)->String(),
            "X.509 Certificate:\n"
            "\tSubject: C=US, O=Acme\\, Inc., CN=kovra test\n"
            "\tIssuer:  C=US, O=Acme\\, Inc., CN=kovra test\n"
            "\tSerial:  1234567890123456789012345");

  auto ec = x509Cert("x509-ec", "ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_TRUE(ec);
  auto ec_cert = MakeX509Certificate({ReadBytes(*ec)}, "", "");
  ASSERT_TRUE(ec_cert);
  EXPECT_EQ((*ec_cert)->Type(), "ECDSA");
  EXPECT_EQ((*ec_cert)->PublicKey().value()->Type(), "ecdsa-sha2-nistp256");

  auto ed = x509Cert("x509-ed", "ed25519");
  ASSERT_TRUE(ed);
  auto ed_cert = MakeX509Certificate({ReadBytes(*ed)}, "", "");
  // Ed25519 is refused when the certificate is made, not later when its key is asked for.
  ASSERT_FALSE(ed_cert);
  EXPECT_EQ(ed_cert.error().Message(), "Unsupported certificate public key type: Ed25519");

  auto empty = MakeX509Certificate({}, "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Empty certificate chain");
  EXPECT_FALSE(MakeX509Certificate({str("not a certificate")}, "", ""));
}

TEST(X509CertificateTest, BlobForms) {
  auto rsa = x509Cert("x509-rsa", "rsa:2048");
  auto ec = x509Cert("x509-ec", "ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_TRUE(rsa && ec);
  Bytes rsa_der = ReadBytes(*rsa), ec_der = ReadBytes(*ec);
  // The reference key that the blob forms below are compared with by fingerprint.
  auto rsa_key = MakeX509Certificate({rsa_der}, "", "").value()->PublicKey().value();

  // RFC 6187: a chain and OCSP responses, written back as they came.
  Bytes blob = rfc6187Blob(kX509SshRsa, {rsa_der, ec_der}, {str("ocsp")});
  auto cert = DecodeX509Certificate(blob, "id", "group", "comment");
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ((*cert)->Chain().size(), 2u);
  EXPECT_EQ((*cert)->OCSPResponse(), std::vector<Bytes>{str("ocsp")});
  EXPECT_EQ((*cert)->Serialize().value(), blob);
  auto key = DecodePublicKey(blob, "id", "group", "comment");
  ASSERT_TRUE(key) << key.error().Message();
  // The RSA certificate comes first in the chain, and the first one supplies the key.
  EXPECT_EQ(Fingerprint(**key), Fingerprint(*rsa_key));
  EXPECT_EQ((*key)->GroupID(), "");  // not kept for X.509 identities
  EXPECT_EQ((*key)->Comment(), "comment");

  // The single-certificate form, under each of its names.
  for (std::string_view type : {kX509SignRsa, kX509SignRsaSha256, kX509SignRsaSha512}) {
    // This form has no counts: just the type name and a single certificate string.
    Writer w;
    w.WriteString(type);
    w.WriteString(ByteView(rsa_der));
    auto sarnet = DecodeSarnetX509Certificate(w.bytes(), "", "", "");
    ASSERT_TRUE(sarnet) << type;
    EXPECT_EQ((*sarnet)->Form(), SshX509CertificateType::kSarnet);
    EXPECT_EQ((*sarnet)->Serialize().value(), w.bytes());
    auto k = DecodePublicKey(w.bytes(), "", "", "");
    ASSERT_TRUE(k) << type;
    EXPECT_EQ(Fingerprint(**k), Fingerprint(*rsa_key));
  }
  // Written as Sarnet, a longer chain keeps only its first certificate.
  Writer first;
  // The Sarnet form keeps the type name the certificate was decoded with.
  first.WriteString(kX509SshRsa);
  first.WriteString(ByteView(rsa_der));
  EXPECT_EQ((*cert)->SerializeSarnet().value(), first.bytes());

  // A declared count larger than what follows fails at the missing string.
  Bytes short_chain = rfc6187Blob(kX509SshRsa, {rsa_der}, {});
  // The count is a big-endian uint32 after the type string, which takes 4 bytes of length plus the
  // name. Adding 3 reaches its low byte, and the count goes from 1 to 2.
  short_chain[4 + kX509SshRsa.size() + 3] = 2;
  // If these four zero bytes stayed, they would be read as an empty second certificate and the
  // failure would come elsewhere.
  short_chain.resize(short_chain.size() - 4);  // drop the OCSP count
  auto missing = DecodeX509Certificate(short_chain, "", "", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrEOF())) << missing.error().Message();

  // Zero certificates decode, but give no key and no text.
  auto none = DecodeX509Certificate(rfc6187Blob(kX509EcdsaP256, {}, {}), "", "", "");
  ASSERT_TRUE(none);
  // The chain is looked at only when something needs a certificate from it, so the error appears
  // here and not at decoding.
  EXPECT_EQ((*none)->PublicKey().error().Message(), "invalid certificate chain");
  EXPECT_EQ((*none)->SerializeSarnet().error().Message(), "invalid certificate chain");
  EXPECT_EQ((*none)->String(), "PARSE ERROR");

  // Every truncation of an X.509 blob fails, without reading past it.
  for (size_t n = 0; n < blob.size(); n += (n < 64 ? 1 : 37)) {
    // Tries each length up to 64, then every 37th, which keeps the number of certificate parses
    // small.
    std::vector<uint8_t> cut(blob.begin(), blob.begin() + n);
    EXPECT_FALSE(DecodePublicKey(cut, "", "", "")) << "prefix " << n;
  }
}

TEST(X509CertificateTest, NamesAndFingerprints) {
  auto rsa = x509Cert("x509-rsa", "rsa:2048");
  ASSERT_TRUE(rsa);
  auto parsed = crypto::Certificate::FromDer(ReadBytes(*rsa));
  ASSERT_TRUE(parsed);

  auto fps = ComputeX509CertificateFingerPrint(*parsed);
  EXPECT_EQ(fps.size(), 2u);
  // Two hex digits a byte with a space between bytes: 20 bytes give 40 + 19 = 59 characters, and
  // 32 bytes give 64 + 31 = 95.
  EXPECT_EQ(fps["SHA1"].size(), 59u);
  EXPECT_EQ(fps["SHA256"].size(), 95u);
  for (const char* alg : {"sha1", "sha256"}) {
    auto out = RunCommand(std::string("openssl x509 -inform DER -noout -fingerprint -") + alg +
                          " -in '" + *rsa + "'");
    ASSERT_TRUE(out);
    // openssl prints a label, "=", and the digits separated by colons. The part after "=" matches
    // once the colons become spaces.
    std::string want = testutil::Trimmed(out->substr(out->find('=') + 1));
    std::replace(want.begin(), want.end(), ':', ' ');
    EXPECT_EQ(fps[std::string(alg) == "sha1" ? "SHA1" : "SHA256"], want);
  }

  std::vector<crypto::NameAttribute> name = {{"2.5.4.6", "US"},
                                             {"2.5.4.10", "A, B,C"},
                                             {"1.2.3.4", "x"},
                                             {"0.9.2342.19200300.100.1.25", "example"},
                                             {"1.2.840.113549.1.9.1", "a@b"}};
  // Only the whole separator is escaped: "A, B" gains a backslash, while the comma in "B,C" stays
  // as it is.
  EXPECT_EQ(PKIXNameToString(", ", "\\", name),
            "C=US, O=A\\, B,C, 1.2.3.4=x, DC=example, emailAddress=a@b");
  // No value contains "/", so the escape "%" does not appear.
  EXPECT_EQ(PKIXNameToString("/", "%", name),
            "C=US/O=A, B,C/1.2.3.4=x/DC=example/emailAddress=a@b");
  EXPECT_EQ(PKIXNameToString(", ", "\\", {}), "");
}

}  // namespace
}  // namespace kovra::secsh

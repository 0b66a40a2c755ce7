/*
 * Checks which scheme and name SignSsh picks for each key type, and that the resulting signatures
 * verify. RSA and ECDSA keys are generated and sign for real; the blob is split with parse and its
 * raw part is checked against the public key. Ed25519 and DSA use RecordingKey, which returns the
 * name of the scheme it was asked for in place of a signature. The final tests wrap blobs in an
 * SSHSIG envelope and let ssh-keygen judge them.
 */
#include "secsh/sign_ssh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa.h"
#include "encoding/base64.h"
#include "secsh/key_types.h"
#include "secsh/private_key.h"
#include "tests/support/host_command.h"

namespace kovra::secsh {
namespace {

Bytes b(std::string_view s) { return {s.begin(), s.end()}; }

struct ParsedBlob {
  std::string name;
  Bytes raw;
};

// The blob must hold exactly two strings with nothing after them. Problems are recorded as test
// failures and whatever could be read is returned, so the caller goes on to its own checks.
ParsedBlob parse(const Bytes& blob) {
  Reader r(blob);
  ParsedBlob p;
  auto name = r.ReadText();
  auto raw = r.ReadString();
  EXPECT_TRUE(name.has_value() && raw.has_value());
  EXPECT_TRUE(r.Empty());
  if (name) p.name = *name;
  if (raw) p.raw = *raw;
  return p;
}

// The raw ECDSA layout back to (r, s), checking both lengths are L.
crypto::EcdsaSignature parseEcdsaRaw(const Bytes& raw, size_t* length) {
  Reader r(raw);
  auto rv = r.ReadString();
  auto sv = r.ReadString();
  EXPECT_TRUE(rv.has_value() && sv.has_value());
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(rv->size(), sv->size());
  *length = rv->size();
  // Magnitude drops the zero padding, so r and s can be shorter than the length reported.
  return {BigInt::FromBytes(*rv).Magnitude(), BigInt::FromBytes(*sv).Magnitude()};
}

// Generating an RSA key is slow, so the suite makes one and its tests share it. They see it
// through a const reference and must not depend on the order they run in.
class SignSshRsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = GenerateRsaKey(2048, "ephemeral-id", "", "Kovra SSH ephemeral key");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    // A heap-allocated shared_ptr behind a plain pointer, so the key is released in
    // TearDownTestSuite and not during static destruction.
    key_ = new std::shared_ptr<const RsaPrivateKey>(*key);
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static const RsaPrivateKey& key() { return **key_; }
  static std::shared_ptr<const RsaPrivateKey>* key_;
};
std::shared_ptr<const RsaPrivateKey>* SignSshRsaTest::key_ = nullptr;

TEST_F(SignSshRsaTest, KeyCarriesItsLabels) {
  EXPECT_EQ(key().Type(), "ssh-rsa");
  EXPECT_EQ(key().ID(), "ephemeral-id");
  auto pub = key().GetPublicKey();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Type(), "ssh-rsa");
  // The comment was given when the private key was generated, but it is read back from the public
  // key.
  EXPECT_EQ(pub->Comment(), "Kovra SSH ephemeral key");
  EXPECT_EQ(pub->Size(), 2048);
  EXPECT_EQ(key().String(), "2048 " + Fingerprint(*pub) + " Kovra SSH ephemeral key");
}

TEST_F(SignSshRsaTest, EveryRsaRowSignsWithItsDigest) {
  // `requested` goes in, `name` must appear in the blob, and `digest` is what the signature must
  // verify with. The two differ in the first row alone, where an empty request is named "ssh-rsa".
  const struct {
    std::string_view requested;
    std::string_view name;
    crypto::DigestAlgorithm digest;
  } rows[] = {
      {"", "ssh-rsa", crypto::DigestAlgorithm::kSha1},
      {"ssh-rsa", "ssh-rsa", crypto::DigestAlgorithm::kSha1},
      {"x509v3-ssh-rsa", "x509v3-ssh-rsa", crypto::DigestAlgorithm::kSha1},
      {"x509v3-sign-rsa", "x509v3-sign-rsa", crypto::DigestAlgorithm::kSha1},
      {"rsa-sha2-256", "rsa-sha2-256", crypto::DigestAlgorithm::kSha256},
      {"rsa2048-sha256", "rsa2048-sha256", crypto::DigestAlgorithm::kSha256},
      {kX509SignRsaSha256, kX509SignRsaSha256, crypto::DigestAlgorithm::kSha256},
      {"rsa-sha2-512", "rsa-sha2-512", crypto::DigestAlgorithm::kSha512},
      {kX509SignRsaSha512, kX509SignRsaSha512, crypto::DigestAlgorithm::kSha512},
  };
  const Bytes data = b("session id and userauth request");
  auto native = key().GetPublicKey()->Native();
  ASSERT_TRUE(native.has_value());
  // std::get throws if the native key is not RSA, which would end the test here.
  const auto& verifier = std::get<crypto::RsaPublicKey>(*native);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.requested);
    auto blob = SignSsh(key(), row.requested, data);
    ASSERT_TRUE(blob.has_value()) << blob.error().Message();
    ParsedBlob p = parse(*blob);
    EXPECT_EQ(p.name, row.name);
    // An RSA signature is as long as the modulus, 2048 / 8 = 256 bytes, whatever the digest.
    EXPECT_EQ(p.raw.size(), 256u);
    // Verify gets the data and the digest algorithm, so a row that signed with the wrong hash
    // fails here even if its name is right.
    EXPECT_TRUE(verifier.Verify(row.digest, data, p.raw).has_value());
  }
  // The empty name gives a blob that begins 00 00 00 07 "ssh-rsa".
  auto blob = SignSsh(key(), "", data);
  ASSERT_TRUE(blob.has_value());
  // After the name comes 00 00 01 00, the length 256 of the raw signature. It is a plain string
  // and not an mpint, so no sign byte is added.
  const Bytes prefix = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 0, 0, 1, 0};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), blob->begin()));
}

TEST_F(SignSshRsaTest, RefusesNamesOutsideTheRsaRows) {
  // Names are compared exactly, so the upper-case spelling is refused.
  for (std::string_view name : {"x509v3-rsa2048-sha256", "ecdsa-sha2-nistp256", "ssh-ed25519", "RSA-SHA2-256",
                                "rsa-sha2-384"}) {
    auto blob = SignSsh(key(), name, b("data"));
    ASSERT_FALSE(blob.has_value()) << name;
    EXPECT_EQ(blob.error().Message(), "Key ssh-rsa does not support signature type " + std::string(name));
  }
}

TEST_F(SignSshRsaTest, SignDataChecksTheScheme) {
  // SignData takes this scheme although no signature name leads SignSsh to it, so the key supports
  // more than the name table offers.
  auto sig = key().SignData(SignatureAlgorithm::kSha384WithRsa, b("data"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(key().Key().Public().Verify(crypto::DigestAlgorithm::kSha384, b("data"), *sig).has_value());
  auto bad = key().SignData(SignatureAlgorithm::kSha2WithEcdsa, b("data"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Invalid signature algorithm SHA2withECDSA for RSA key");
  // A DSA scheme is refused by the digest helper too, even though it also uses SHA-1.
  EXPECT_FALSE(ComputeRsaDigest(SignatureAlgorithm::kSha1WithDsa, b("x")).has_value());
  EXPECT_EQ(ComputeRsaDigest(SignatureAlgorithm::kSha512WithRsa, b("x"))->size(), 64u);

  // Sign with the library's own options: PKCS#1 v1.5 over a digest.
  const Bytes digest = crypto::Digest(crypto::DigestAlgorithm::kSha256, b("data"));
  // Sign expects a finished digest, whereas SignData hashes the data itself. That is why the check
  // below uses VerifyDigest.
  auto plain = key().Sign(digest, {.hash = crypto::DigestAlgorithm::kSha256});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(key().Key().Public().VerifyDigest(crypto::DigestAlgorithm::kSha256, digest, *plain).has_value());
}

// One key is used by four threads without a lock, so signing must not change shared state in it.
TEST_F(SignSshRsaTest, SignsOnSeveralThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const Bytes data = b("thread " + std::to_string(t));
      for (int i = 0; i < 20; ++i) {
        auto blob = SignSsh(key(), "rsa-sha2-512", data);
        // An early return leaves the count short, so a failed signature shows up in the total
        // after the join: 4 threads * 20 signatures = 80.
        if (!blob) return;
        if (key().Key().Public().Verify(crypto::DigestAlgorithm::kSha512, data, parse(*blob).raw)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

// Runs the four supported curves through signing and back. The raw part holds r and s as two
// strings of equal length, which has to be turned into DER before it is verified.
TEST(SignSshEcdsaTest, EveryCurveSignsInTheWideLayout) {
  const Bytes data = b("data to sign");
  for (std::string_view curve_id : {"nistp224", "nistp256", "nistp384", "nistp521"}) {
    SCOPED_TRACE(curve_id);
    auto key = GenerateEcdsaKey("id", "group", "Kovra Agent ephemeral key", curve_id);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    const std::string type = "ecdsa-sha2-" + std::string(curve_id);
    EXPECT_EQ((*key)->GetPublicKey()->Type(), type);
    // The private key reports the bare curve name while its public key reports the full SSH type.
    // SignSsh goes by the public key, so the two must not be swapped.
    EXPECT_EQ((*key)->Type(), curve_id);

    auto blob = SignSsh(**key, "", data);
    ASSERT_TRUE(blob.has_value()) << blob.error().Message();
    ParsedBlob p = parse(*blob);
    EXPECT_EQ(p.name, type);
    size_t length = 0;
    crypto::EcdsaSignature sig = parseEcdsaRaw(p.raw, &length);
    // Both values are padded to the longer one plus one byte: with r of 32 bytes and s of 31, each
    // is stored in 33.
    EXPECT_EQ(length, std::max(sig.r.size(), sig.s.size()) + 1);
    // Back to DER, the signature verifies with the curve's digest.
    const crypto::EcCurve curve = (*key)->Key().Curve();
    auto der = crypto::EcdsaSignatureToDer(sig);
    ASSERT_TRUE(der.has_value());
    EXPECT_TRUE((*key)->Key().Public().VerifyDigestDer(crypto::Digest(crypto::CurveDigest(curve), data), *der));

    // The key's own type name is accepted too.
    auto named = SignSsh(**key, type, data);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(parse(*named).name, type);
  }
}

// The requested name mentions P-384 but the key is P-256. The name is copied into the blob as
// asked, while the signature is still made on the key's own curve and verifies with SHA-256.
TEST(SignSshEcdsaTest, X509NamesSignWithTheKeysOwnCurve) {
  auto key = GenerateEcdsaKey("id", "", "", "nistp256");
  ASSERT_TRUE(key.has_value());
  auto blob = SignSsh(**key, "x509v3-ecdsa-sha2-nistp384", b("data"));
  ASSERT_TRUE(blob.has_value()) << blob.error().Message();
  ParsedBlob p = parse(*blob);
  EXPECT_EQ(p.name, "x509v3-ecdsa-sha2-nistp384");
  size_t length = 0;
  auto sig = parseEcdsaRaw(p.raw, &length);
  EXPECT_TRUE((*key)->Key().Public().Verify(crypto::DigestAlgorithm::kSha256, b("data"), sig).has_value());
}

TEST(SignSshEcdsaTest, Refusals) {
  auto p521 = GenerateEcdsaKey("id", "", "", "nistp521");
  ASSERT_TRUE(p521.has_value());
  auto blob = SignSsh(**p521, "rsa-sha2-256", b("data"));
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().Message(), "Key ecdsa-sha2-nistp521 does not support signature type rsa-sha2-256");
  // Another curve's plain name is refused, unlike another curve's X.509 name.
  EXPECT_FALSE(SignSsh(**p521, "ecdsa-sha2-nistp256", b("data")).has_value());

  // Called directly, past the name table in SignSsh, to show that the key checks the scheme itself
  // and has its own message.
  auto sig = (*p521)->SignData(SignatureAlgorithm::kSha256WithRsa, b("data"));
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().Message(), "Invalid signature algorithm SHA256withRSA for ECDSA key");

  // Curve names must be the exact "nistp" spelling of a supported curve; neither an empty name nor
  // "P-256" falls back to a default.
  for (std::string_view bad : {"nistp192", "", "P-256"}) {
    auto key = GenerateEcdsaKey("id", "", "", bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Message(), "Invalid ECDSA key type " + std::string(bad));
  }
  EXPECT_EQ(ComputeEcdsaDigest("nistp999", b("x")).error().Message(), "Invalid key type 'nistp999' for ECDSA key");

  // DER form from Sign.
  const Bytes digest = crypto::Digest(crypto::DigestAlgorithm::kSha512, b("data"));
  // Sign returns DER, while SignData returns the padded layout, so this result can be verified
  // without conversion.
  auto der = (*p521)->Sign(digest, {});
  ASSERT_TRUE(der.has_value());
  EXPECT_TRUE((*p521)->Key().Public().VerifyDigestDer(digest, *der).has_value());
}

// The longer value has 66 bytes, so both are stored in 67: r of 65 bytes gets two zeros in front
// and s gets one. With two four-byte lengths that makes 142 bytes.
TEST(EcdsaLayoutTest, BothValuesTakeTheLongerLengthPlusOne) {
  Bytes r(65, 0x11), s(66, 0x22);
  Bytes raw = MarshalEcdsaSignature(r, s);
  ASSERT_EQ(raw.size(), 4 + 67 + 4 + 67u);
  // The low byte of r's length. The value starts at index 4, and s's length ends at index 4 + 67 +
  // 3 = 74.
  EXPECT_EQ(raw[3], 67);
  EXPECT_EQ(raw[4], 0);
  EXPECT_EQ(raw[5], 0);
  EXPECT_EQ(raw[6], 0x11);
  EXPECT_EQ(raw[4 + 67 + 3], 67);
  EXPECT_EQ(raw[4 + 67 + 4], 0);
  EXPECT_EQ(raw[4 + 67 + 5], 0x22);

  Writer w;
  // One byte padded to a width of four gets three zeros in front and no length prefix.
  WriteLeftZeroPadded(w, 4, Bytes{0xab});
  EXPECT_EQ(w.bytes(), (Bytes{0, 0, 0, 0xab}));
}

// A key signed elsewhere: records the scheme SignSsh chose.
class RecordingKey final : public PrivateKey {
 public:
  explicit RecordingKey(PublicKeyPtr pub) : pub_(std::move(pub)) {}
  Result<NativePublicKey> Public() const override { return pub_->Native(); }
  PublicKeyPtr GetPublicKey() const override { return pub_; }
  Result<Bytes> Sign(ByteView, const SignerOptions&) const override { return Fail("Sign not supported"); }
  // Returns the scheme's name as if it were the signature, so a test can read from the blob which
  // scheme was chosen. The data is ignored.
  Result<Bytes> SignData(SignatureAlgorithm alg, ByteView) const override {
    const auto name = SignatureAlgorithmName(alg);
    return Bytes(name.begin(), name.end());
  }

 private:
  PublicKeyPtr pub_;
};

// A public key whose type no branch of choose accepts, needed to reach the "Unsupported key type"
// error.
class OddKey final : public PublicKey {
 public:
  OddKey() : PublicKey("id", "", "") {}
  Result<NativePublicKey> Native() const override { return OtherNativeKey{"ODD"}; }
  Result<Bytes> Serialize() const override { return Bytes{}; }
  Status SerializeOpenSshCert(Writer&) const override { return Fail("Not implemented"); }
  int Size() const override { return 0; }
  const std::string& Type() const override { return type_; }

 private:
  std::string type_ = "ssh-odd";
};

TEST(SignSshTableTest, Ed25519AndDsaRowsAndUnknownTypes) {
  // Tiny DSA numbers and a constant Ed25519 key will do, because RecordingKey computes no
  // signature and only the type matters. Here `alg` is compared with the raw part of the blob.
  const struct {
    PublicKeyPtr pub;
    std::string_view requested;
    std::string_view name;
    std::string_view alg;
  } rows[] = {
      {std::make_shared<Ed25519PublicKey>(Bytes(32, 1), "id", "", ""), "", "ssh-ed25519", "SHA2withEd25519"},
      {std::make_shared<Ed25519PublicKey>(Bytes(32, 1), "id", "", ""), "ssh-ed25519", "ssh-ed25519",
       "SHA2withEd25519"},
      {std::make_shared<DsaPublicKey>(BigInt::FromUint64(23), BigInt::FromUint64(11), BigInt::FromUint64(4),
                                      BigInt::FromUint64(8), "id", "", ""),
       "", "ssh-dss", "SHA1withDSA"},
  };
  for (const auto& row : rows) {
    auto blob = SignSsh(RecordingKey(row.pub), row.requested, b("data"));
    ASSERT_TRUE(blob.has_value()) << blob.error().Message();
    ParsedBlob p = parse(*blob);
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(std::string(p.raw.begin(), p.raw.end()), row.alg);
  }
  auto ed = SignSsh(RecordingKey(rows[0].pub), "ssh-rsa", b("data"));
  ASSERT_FALSE(ed.has_value());
  EXPECT_EQ(ed.error().Message(), "Key ssh-ed25519 does not support signature type ssh-rsa");
  auto odd = SignSsh(RecordingKey(std::make_shared<OddKey>()), "", b("data"));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "Unsupported key type ssh-odd");
}

TEST(SignSshTableTest, HelpersForKeysSignedElsewhere) {
  auto ed = std::make_shared<Ed25519PublicKey>(Bytes(32, 1), "id", "", "");
  auto rsa = MakeRsaPublicKey(Bytes{1, 0, 1}, Bytes(256, 0xc1), "id", "", "");
  // The two SHA-2 schemes have names of their own; the other schemes below fall back to the type
  // of the key.
  EXPECT_EQ(SshSignatureTypeFor(SignatureAlgorithm::kSha256WithRsa, *rsa), "rsa-sha2-256");
  EXPECT_EQ(SshSignatureTypeFor(SignatureAlgorithm::kSha512WithRsa, *rsa), "rsa-sha2-512");
  EXPECT_EQ(SshSignatureTypeFor(SignatureAlgorithm::kSha1WithRsa, *rsa), "ssh-rsa");
  EXPECT_EQ(SshSignatureTypeFor(SignatureAlgorithm::kSha2WithEd25519, *ed), "ssh-ed25519");

  Writer w;
  w.WriteString(std::string_view("rsa-sha2-512"));
  w.WriteString(std::string_view("raw"));
  EXPECT_EQ(*RawSignatureFromBlob(w.bytes()), b("raw"));
  // Holds a complete name but no second string, so reading the signature fails.
  EXPECT_FALSE(RawSignatureFromBlob(Bytes{0, 0, 0, 1, 'x'}).has_value());
}

// OpenSSH itself checks our signature blobs: each is wrapped in an SSHSIG
// signature (PROTOCOL.sshsig) and verified by `ssh-keygen -Y check-novalidate`.
class SshKeygenTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kovra::testing::MakeTempDir("kovra-sshsig"); }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // True when ssh-keygen accepts the signature that `key` makes over `message`.
  // `checked` is the message ssh-keygen is given (the signed one by default).
  bool opensshAccepts(const PrivateKey& key, std::string_view signature_type, std::string_view message,
                      std::optional<std::string_view> checked = std::nullopt) {
    // Must be the same as the `-n file` argument of the command below, since the namespace is part
    // of what is signed.
    const std::string_view ns = "file";
    // What the key signs is not the message but this structure around its SHA-512 digest. "SSHSIG"
    // is written raw, without a length; the fields after it are SSH strings, the empty one being
    // the reserved field.
    Writer signed_data;
    signed_data.WriteRaw(std::string_view("SSHSIG"));
    signed_data.WriteString(ns);
    signed_data.WriteString(std::string_view(""));
    signed_data.WriteString(std::string_view("sha512"));
    signed_data.WriteString(crypto::Digest(crypto::DigestAlgorithm::kSha512, message));
    auto blob = SignSsh(key, signature_type, signed_data.bytes());
    auto pub = key.GetPublicKey()->Serialize();
    if (!blob || !pub) return false;

    // The envelope repeats the namespace, reserved field and hash name. ssh-keygen rebuilds the
    // signed structure from them and the message, so they must match the values above or the check
    // fails.
    Writer sig;
    sig.WriteRaw(std::string_view("SSHSIG"));
    sig.WriteU32(1);
    sig.WriteString(*pub);
    sig.WriteString(ns);
    sig.WriteString(std::string_view(""));
    sig.WriteString(std::string_view("sha512"));
    sig.WriteString(*blob);
    const std::string body = encoding::EncodeBase64(sig.bytes(), encoding::Base64::kStd);
    std::string armored = "-----BEGIN SSH SIGNATURE-----\n";
    // Splits the base64 into lines of 70 characters; substr cuts the last one short when fewer are
    // left.
    for (size_t i = 0; i < body.size(); i += 70) armored += body.substr(i, 70) + "\n";
    armored += "-----END SSH SIGNATURE-----\n";

    const std::string sig_path = dir_ + "/msg.sig";
    const std::string msg_path = dir_ + "/msg";
    // The temporary stream is closed at the end of the statement, so both files are complete on
    // disk before the command reads them.
    std::ofstream(sig_path, std::ios::binary) << armored;
    std::ofstream(msg_path, std::ios::binary) << checked.value_or(message);
    // The message goes in on standard input, and exit status 0 means that the signature was
    // accepted. check-novalidate tests the signature without asking whether the signer is
    // authorized.
    return kovra::testing::RunHostCommand("ssh-keygen -Y check-novalidate -n file -s " + sig_path + " < " + msg_path +
                                          " >/dev/null") == 0;
  }

  // Created anew for each test; calls within one test overwrite the same two files.
  std::string dir_;
};

TEST_F(SshKeygenTest, AcceptsRsaSha2Signatures) {
  auto key = GenerateRsaKey(2048, "id", "", "");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(opensshAccepts(**key, "rsa-sha2-512", "hello"));
  EXPECT_TRUE(opensshAccepts(**key, "rsa-sha2-256", "hello"));
  // Signs "hello" but shows ssh-keygen "hullo". Without this refusal, the passes above would not
  // prove that the message is checked.
  EXPECT_FALSE(opensshAccepts(**key, "rsa-sha2-512", "hello", "hullo"));
}

TEST_F(SshKeygenTest, AcceptsEcdsaSignaturesOnEveryCurveOpensshKnows) {
  // nistp224 is left out here, though SignSsh handles it, because OpenSSH has no such key type.
  for (std::string_view curve_id : {"nistp256", "nistp384", "nistp521"}) {
    auto key = GenerateEcdsaKey("id", "", "", curve_id);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(opensshAccepts(**key, "", "hello")) << curve_id;
    EXPECT_FALSE(opensshAccepts(**key, "", "hello", "hullo")) << curve_id;
  }
}

}  // namespace
}  // namespace kovra::secsh

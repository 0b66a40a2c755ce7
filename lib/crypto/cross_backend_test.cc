// Signatures of this program's crypto backend verify with the other backend
// (its command-line tool) and with the openssl command, and the other
// backend's signatures verify here: every RSA digest and every curve; and
// Ed25519 signatures the openssl command made verify here.
#include <gtest/gtest.h>

#include <string>

#include "crypto/cross_backend_files.h"
#include "crypto/ed25519.h"
#include "tests/support/openssl_fixture.h"

namespace kovra::crypto {
namespace {

// Command of the tool built with the other backend, supplied as a macro by the build.
const std::string kOtherBackend = KOVRA_OTHER_BACKEND_TOOL;

TEST(CrossBackendTest, OtherBackendAndOpensslVerifyOurSignatures) {
  testing::TempDir dir;
  // An empty file name gives the directory itself, which the tool and SignAll() take as their
  // argument.
  const std::string d = dir.File("");
  ASSERT_TRUE(cross::SignAll(d).has_value());
  std::string out;
  // The tool prints its reason to standard error, so that is merged into the captured output and
  // shown when the check fails.
  EXPECT_EQ(testing::Run(kOtherBackend + " verify " + d + " 2>&1", &out), 0) << out;
  for (const cross::Case& c : cross::Cases()) {
    SCOPED_TRACE(c.name);
    // The digest name doubles as the openssl option, for example -SHA256 for ec-p224. For the
    // curves it comes from CurveDigest(), the digest SignAll() signed with.
    const std::string cmd = "openssl dgst -" + std::string(DigestName(c.digest)) + " -verify " + dir.File(c.name) +
                            ".pub.pem -signature " + dir.File(c.name) + ".sig " + dir.File("message");
    EXPECT_EQ(testing::Run(cmd), 0) << cmd;
  }
  // A damaged signature is refused by the other side too.
  auto sig = cross::ReadBytes(dir.File("ec-p521.sig"));
  // Flips one bit in the middle of the signature. As ec-p521 is the last case, the tool accepts
  // the seven before it and fails on this one alone.
  sig[sig.size() / 2] ^= 1;
  cross::WriteBytes(dir.File("ec-p521.sig"), sig);
  EXPECT_NE(testing::Run(kOtherBackend + " verify " + d), 0);
}

// First checks the other backend's files as they are, then overwrites the four RSA cases and
// ec-p521 with openssl's work and checks the directory again. The message file from the first step
// is signed again in the second, so the order matters. P-521 is signed with SHA-512 because that
// is what CurveDigest() gives for it.
TEST(CrossBackendTest, OtherBackendsSignaturesVerifyHere) {
  testing::TempDir dir;
  const std::string d = dir.File("");
  std::string out;
  ASSERT_EQ(testing::Run(kOtherBackend + " sign " + d + " 2>&1", &out), 0) << out;
  Status st = cross::VerifyAll(d);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  // And keys the openssl command made.
  ASSERT_EQ(testing::Run("cd " + d +
                         " && openssl ecparam -name secp521r1 -genkey -noout -out k.pem"
                         " && openssl ec -in k.pem -pubout -out ec-p521.pub.pem"
                         " && openssl dgst -sha512 -sign k.pem -out ec-p521.sig message"
                         " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out r.pem"
                         " && openssl pkey -in r.pem -pubout -out rsa.pub.pem"
                         " && for h in sha1 sha256 sha384 sha512; do cp rsa.pub.pem rsa-$h.pub.pem;"
                         "    openssl dgst -$h -sign r.pem -out rsa-$h.sig message; done"),
            0);
  // The other three curves still hold the other backend's files in this second pass.
  st = cross::VerifyAll(d);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

// The SSH session binding checks a host's Ed25519 signature.
TEST(CrossBackendTest, OpensslEd25519SignaturesVerifyHere) {
  testing::TempDir dir;
  const std::string d = dir.File("");
  testing::WriteFile(dir.File("message"), std::string("session identifier and more"));
  ASSERT_EQ(testing::Run("cd " + d +
                         " && openssl genpkey -algorithm ed25519 -out k.pem"
                         " && openssl pkey -in k.pem -pubout -outform DER -out pub.der"
                         " && openssl pkeyutl -sign -rawin -inkey k.pem -in message -out sig"),
            0);
  const std::vector<uint8_t> spki = cross::ReadBytes(dir.File("pub.der"));
  ASSERT_EQ(spki.size(), 44u);  // a 12-byte SubjectPublicKeyInfo header, then the key
  // The raw key is the last 32 of the 44 bytes, which is the form VerifyEd25519() takes.
  const std::vector<uint8_t> key(spki.end() - 32, spki.end());
  const std::vector<uint8_t> message = cross::ReadBytes(dir.File("message"));
  const std::vector<uint8_t> sig = cross::ReadBytes(dir.File("sig"));
  // The untouched inputs must pass first, otherwise the refusals below would prove nothing.
  Status good = VerifyEd25519(key, message, sig);
  EXPECT_TRUE(good.has_value()) << good.error().Message();

  // A null error means that the refusal is required but its message may vary.
  struct Case {
    const char* what;
    std::vector<uint8_t> key, message, sig;
    const char* error;
  };
  // Takes the bytes by value, so the shared key, message and signature stay intact for the other
  // cases.
  auto flipped = [](std::vector<uint8_t> bytes, size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  // An Ed25519 signature is 32 bytes of R followed by 32 bytes of S, so offset 3 damages R and
  // offset 40 damages S. The short key and the long signature must be refused for their length,
  // each with its own message.
  const Case refused[] = {
      {"other message", key, flipped(message, 0), sig, "Ed25519 signature verification failed"},
      {"damaged R", key, message, flipped(sig, 3), "Ed25519 signature verification failed"},
      {"damaged S", key, message, flipped(sig, 40), "Ed25519 signature verification failed"},
      {"other key", flipped(key, 5), message, sig, nullptr},  // may not even decode as a point
      {"short key", std::vector<uint8_t>(key.begin(), key.end() - 1), message, sig, "Invalid Ed25519 public key"},
      {"long signature", key, message, [&] { auto s = sig; s.push_back(0); return s; }(),
       "Invalid Ed25519 signature"},
  };
  for (const Case& c : refused) {
    Status st = VerifyEd25519(c.key, c.message, c.sig);
    ASSERT_FALSE(st.has_value()) << c.what;
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().Message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace kovra::crypto

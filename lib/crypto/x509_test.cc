/*
 * Checks certificate parsing and PEM framing against files made by the openssl command. The
 * suite's set-up writes a CA, a leaf and their keys into one temporary directory, and the X509Test
 * cases only read them, so they can run in any order. Expected values come from the command's
 * arguments, from the key files or from the command's own output. PemTest needs none of these
 * files.
 */
#include "crypto/x509.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ecdsa.h"
#include "crypto/pem.h"
#include "crypto/rsa.h"
#include "tests/support/openssl_fixture.h"
#include "encoding/hex.h"

namespace kovra::crypto {
namespace {

// A CA (RSA, self-signed) and a leaf (P-384) that the CA signed, made by the
// openssl command once for the suite.
class X509Test : public ::testing::Test {
 protected:
  // Runs once, before the first X509Test case. The steps are joined by &&, so the first failure
  // ends the chain with a nonzero status. Their order matters: the CA must exist before it signs
  // the leaf, and leaf.der is converted from leaf.pem so that both hold the same certificate.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string d = dir_->File("");
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -out ca.pem -days 30"
        "   -subj '/C=US/O=Acme, Inc./CN=Acme Root' -set_serial 7"
        " && openssl ecparam -name secp384r1 -genkey -noout -out leaf.key"
        " && openssl req -new -key leaf.key -out leaf.csr"
        "   -subj '/CN=host.example/OU=ops/UID=u1'"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -days 10"
        "   -set_serial 0x0123456789abcdef01 -out leaf.pem"
        " && openssl x509 -in leaf.pem -outform DER -out leaf.der";
    ASSERT_EQ(testing::Run(cmd), 0) << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string read(const std::string& name) { return testing::ReadFile(dir_->File(name)); }
  static std::vector<uint8_t> readBytes(const std::string& name) {
    const std::string s = read(name);
    return {s.begin(), s.end()};
  }
  // Static because the suite-level set-up and tear-down have no test object to work on.
  static testing::TempDir* dir_;
};
testing::TempDir* X509Test::dir_ = nullptr;

// The expected order is that of the -subj arguments: CN, OU, UID for the leaf and C, O, CN for the
// CA.
TEST_F(X509Test, ReadsNamesInCertificateOrder) {
  auto leaf = Certificate::FromDer(readBytes("leaf.der"));
  ASSERT_TRUE(leaf.has_value()) << leaf.error().Message();
  const std::vector<NameAttribute>& subject = leaf->Subject();
  ASSERT_EQ(subject.size(), 3u);
  EXPECT_EQ(subject[0].oid, "2.5.4.3");
  EXPECT_EQ(subject[0].value, "host.example");
  EXPECT_EQ(subject[1].oid, "2.5.4.11");
  EXPECT_EQ(subject[1].value, "ops");
  EXPECT_EQ(subject[2].oid, "0.9.2342.19200300.100.1.1");
  EXPECT_EQ(subject[2].value, "u1");

  const std::vector<NameAttribute>& issuer = leaf->Issuer();
  ASSERT_EQ(issuer.size(), 3u);
  EXPECT_EQ(issuer[0].oid, "2.5.4.6");
  EXPECT_EQ(issuer[0].value, "US");
  EXPECT_EQ(issuer[1].oid, "2.5.4.10");
  // The comma belongs to the value and must come back without being split or escaped.
  EXPECT_EQ(issuer[1].value, "Acme, Inc.");
  EXPECT_EQ(issuer[2].oid, "2.5.4.3");
  EXPECT_EQ(issuer[2].value, "Acme Root");
}

TEST_F(X509Test, ReadsSerialAndValidity) {
  auto leaf = Certificate::FromPem(read("leaf.pem"));
  ASSERT_TRUE(leaf.has_value()) << leaf.error().Message();
  // The serial has nine bytes, one more than a 64-bit integer holds, so any detour through such an
  // integer would show. Leading zero digits stay within the first byte, 01.
  EXPECT_EQ(encoding::EncodeHex(leaf->SerialNumber()), "0123456789abcdef01");
  EXPECT_EQ(leaf->SerialNumberDecimal(), "20988295479420645121");
  // Ten days, as given by -days 10, are 864000 seconds.
  EXPECT_EQ(leaf->NotAfter() - leaf->NotBefore(), 10 * 86400);
  const int64_t now = static_cast<int64_t>(time(nullptr));
  EXPECT_LE(leaf->NotBefore(), now);
  // The certificate was made moments ago, so an hour is ample; a time read in a zone one or more
  // hours off UTC would fail this check or the one above.
  EXPECT_GT(leaf->NotBefore(), now - 3600);

  auto ca = Certificate::FromPem(read("ca.pem"));
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(ca->SerialNumber(), std::vector<uint8_t>{7});
  EXPECT_EQ(ca->SerialNumberDecimal(), "7");
}

// The private key files supply the expected numbers, so the certificate's fields are compared with
// values that did not pass through certificate parsing.
TEST_F(X509Test, ReadsRsaAndEcdsaPublicKeys) {
  auto ca = Certificate::FromPem(read("ca.pem"));
  auto ca_key = RsaPrivateKey::FromPem(read("ca.key"));
  ASSERT_TRUE(ca.has_value() && ca_key.has_value());
  const CertificatePublicKey& rsa = ca->PublicKey();
  EXPECT_EQ(rsa.algorithm, CertificatePublicKey::Algorithm::kRsa);
  EXPECT_EQ(rsa.n, ca_key->Public().N());
  EXPECT_EQ(rsa.e, ca_key->Public().E());
  EXPECT_EQ(rsa.spki, *ca_key->Public().ToDer());

  auto leaf = Certificate::FromPem(read("leaf.pem"));
  auto leaf_key = EcdsaPrivateKey::FromPem(read("leaf.key"));
  ASSERT_TRUE(leaf.has_value() && leaf_key.has_value()) << leaf_key.error().Message();
  const CertificatePublicKey& ec = leaf->PublicKey();
  EXPECT_EQ(ec.algorithm, CertificatePublicKey::Algorithm::kEcdsa);
  // The set-up names this curve secp384r1, which must map to kP384.
  EXPECT_EQ(ec.curve, EcCurve::kP384);
  EXPECT_EQ(ec.point, leaf_key->Public().Point());
}

TEST_F(X509Test, FingerprintsAndPemMatchOpenssl) {
  auto leaf = Certificate::FromPem(read("leaf.pem"));
  ASSERT_TRUE(leaf.has_value());
  std::string out;
  ASSERT_EQ(testing::Run("openssl x509 -noout -fingerprint -sha256 -in " + dir_->File("leaf.pem"), &out), 0);
  // Matching from "=" to the line's end compares the whole digest and leaves out the label before
  // it. The command prints upper-case bytes parted by colons, hence the separator.
  EXPECT_NE(out.find("=" + encoding::EncodeHexUpper(leaf->Sha256Fingerprint(), ":") + "\n"), std::string::npos)
      << out;
  ASSERT_EQ(testing::Run("openssl x509 -noout -fingerprint -sha1 -in " + dir_->File("leaf.pem"), &out), 0);
  EXPECT_NE(out.find("=" + encoding::EncodeHexUpper(leaf->Sha1Fingerprint(), ":") + "\n"), std::string::npos)
      << out;
  // An exact comparison, so line width, markers and the final newline must agree with the
  // command's output too.
  EXPECT_EQ(leaf->ToPem(), read("leaf.pem"));
  EXPECT_EQ(leaf->Der(), readBytes("leaf.der"));
}

TEST_F(X509Test, ReadsEveryCertificateOfAPemText) {
  // The text holds three blocks after a line that belongs to none; the key in the middle must be
  // skipped, leaving two certificates.
  const std::string text = "leading text\n" + read("leaf.pem") + read("leaf.key") + read("ca.pem");
  auto certs = Certificate::FromPemAll(text);
  ASSERT_TRUE(certs.has_value()) << certs.error().Message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].Subject()[0].value, "host.example");
  // The CN is the third attribute of the CA, after C and O.
  EXPECT_EQ((*certs)[1].Subject()[2].value, "Acme Root");
  // A key alone is well-formed PEM, so the error here is about the missing certificate, not the
  // framing.
  EXPECT_EQ(Certificate::FromPemAll(read("leaf.key")).error().Message(),
            "x509: no certificate found in PEM data");
}

// Covers both sides of the exact length: one byte too many and one too few are refused, as is
// empty input.
TEST_F(X509Test, RefusesMalformedInput) {
  std::vector<uint8_t> der = readBytes("leaf.der");
  auto trailing = der;
  trailing.push_back(0);
  EXPECT_EQ(Certificate::FromDer(trailing).error().Message(), "x509: malformed certificate");
  EXPECT_FALSE(Certificate::FromDer(std::span(der).first(der.size() - 1)).has_value());
  EXPECT_FALSE(Certificate::FromDer({}).has_value());
  std::string pem = read("leaf.pem");
  pem.erase(pem.find("-----END"));  // unterminated block
  EXPECT_FALSE(Certificate::FromPem(pem).has_value());
}

TEST(PemTest, EncodesAndDecodesBlocks) {
  // 100 bytes make 136 base64 characters, that is lines of 64, 64 and 8, so the wrapping is
  // exercised as well.
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::string pem = EncodePem("TEST", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN TEST-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END TEST-----\n"));
  // The BEGIN line takes 21 characters with its newline, so the body starts at 21 and its first
  // newline stands at 85.
  EXPECT_EQ(pem.find('\n', 21), 21u + 64u);  // lines of 64 characters
  auto blocks = DecodePem(pem + "\r\n" + EncodePem("OTHER", std::vector<uint8_t>{1}));
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].label, "TEST");
  EXPECT_EQ((*blocks)[0].bytes, bytes);
  EXPECT_EQ((*blocks)[1].label, "OTHER");
  // Text without blocks decodes to an empty list and is no error at this level; FromPemAll is what
  // refuses it.
  EXPECT_TRUE(DecodePem("no blocks here")->empty());
  // The END label must repeat the BEGIN label.
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\nAAAA\n-----END B-----\n").has_value());
  // "!" is not in the base64 alphabet, and it is refused rather than skipped.
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\nA!AA\n-----END A-----\n").has_value());
  // Headers of a legacy encrypted block are skipped; one inside the body is refused.
  auto legacy = DecodePem("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\nAAEC\n-----END A-----\n");
  ASSERT_TRUE(legacy.has_value());
  // "AAEC" decodes to the bytes 0, 1, 2, which shows that nothing of the headers got into the
  // body.
  EXPECT_EQ((*legacy)[0].bytes, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\nAAEC\nX: y\n-----END A-----\n").has_value());
}

}  // namespace
}  // namespace kovra::crypto

#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/pem.h"
#include "tests/support/openssl_fixture.h"

namespace kovra::crypto {
namespace {

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

const DigestAlgorithm kAllDigests[] = {DigestAlgorithm::kSha1, DigestAlgorithm::kSha256,
                                       DigestAlgorithm::kSha384, DigestAlgorithm::kSha512};

class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = RsaPrivateKey::Generate(2048);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    key_ = new RsaPrivateKey(std::move(*key));
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static RsaPrivateKey* key_;
};
RsaPrivateKey* RsaTest::key_ = nullptr;

TEST_F(RsaTest, GeneratedKeyHasTheRequestedShape) {
  EXPECT_EQ(key_->Bits(), 2048);
  EXPECT_EQ(key_->SignatureSize(), 256u);
  EXPECT_EQ(key_->Public().N().size(), 256u);
  EXPECT_EQ(key_->Public().E(), (std::vector<uint8_t>{0x01, 0x00, 0x01}));
}

TEST_F(RsaTest, SignsAndVerifiesWithEveryDigest) {
  const auto msg = b("data to be signed");
  for (DigestAlgorithm alg : kAllDigests) {
    SCOPED_TRACE(DigestName(alg));
    auto sig = key_->Sign(alg, msg);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(key_->Public().Verify(alg, msg, *sig).has_value());
    // PKCS#1 v1.5 is deterministic: signing the digest gives the same bytes.
    EXPECT_EQ(*key_->SignDigest(alg, Digest(alg, msg)), *sig);
    // Wrong message, wrong digest, damaged signature.
    EXPECT_FALSE(key_->Public().Verify(alg, b("other data"), *sig).has_value());
    const DigestAlgorithm other = alg == DigestAlgorithm::kSha1 ? DigestAlgorithm::kSha256 : DigestAlgorithm::kSha1;
    EXPECT_FALSE(key_->Public().Verify(other, msg, *sig).has_value());
    auto bad = *sig;
    bad[100] ^= 1;
    EXPECT_FALSE(key_->Public().Verify(alg, msg, bad).has_value());
  }
}

TEST_F(RsaTest, RefusesDigestOfWrongLength) {
  EXPECT_FALSE(key_->SignDigest(DigestAlgorithm::kSha256, Digest(DigestAlgorithm::kSha1, b("x"))).has_value());
}

TEST_F(RsaTest, ComponentsRoundTrip) {
  auto c = key_->Components();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->n, key_->Public().N());
  auto rebuilt = RsaPrivateKey::FromComponents(*c);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
  EXPECT_EQ(*rebuilt->Sign(DigestAlgorithm::kSha256, b("m")), *key_->Sign(DigestAlgorithm::kSha256, b("m")));

  auto pub = RsaPublicKey::FromComponents(key_->Public().N(), key_->Public().E());
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(pub->Verify(DigestAlgorithm::kSha512, b("m"), *key_->Sign(DigestAlgorithm::kSha512, b("m"))));

  auto broken = *c;
  broken.d.back() ^= 2;
  EXPECT_FALSE(RsaPrivateKey::FromComponents(broken).has_value());
  EXPECT_FALSE(RsaPublicKey::FromComponents({}, key_->Public().E()).has_value());
}

TEST_F(RsaTest, PemAndDerRoundTrip) {
  auto pem = key_->ToPem();
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto loaded = RsaPrivateKey::FromPem(*pem);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Public().N(), key_->Public().N());
  auto der = key_->Public().ToDer();
  ASSERT_TRUE(der.has_value());
  auto pub = RsaPublicKey::FromDer(*der);
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->N(), key_->Public().N());
  EXPECT_FALSE(RsaPrivateKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

// The openssl command verifies our PKCS#1 v1.5 and PSS signatures.
TEST_F(RsaTest, OpensslVerifiesSignatures) {
  testing::TempDir dir;
  const std::string pub = dir.File("pub.pem"), msg = dir.File("msg"), sig = dir.File("sig");
  testing::WriteFile(pub, EncodePem("PUBLIC KEY", *key_->Public().ToDer()));
  const auto data = b("signed by the crypto layer");
  testing::WriteFile(msg, data);

  testing::WriteFile(sig, *key_->Sign(DigestAlgorithm::kSha256, data));
  EXPECT_EQ(testing::Run("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + msg), 0);

  testing::WriteFile(sig, *key_->SignDigestPss(DigestAlgorithm::kSha512, Digest(DigestAlgorithm::kSha512, data)));
  EXPECT_EQ(testing::Run("openssl dgst -sha512 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1 -verify " +
                         pub + " -signature " + sig + " " + msg),
            0);
  // And refuses a signature over other data.
  testing::WriteFile(sig, *key_->Sign(DigestAlgorithm::kSha256, b("other")));
  EXPECT_NE(testing::Run("openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + msg), 0);
}

}  // namespace
}  // namespace kovra::crypto

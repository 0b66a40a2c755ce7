/*
 * Exercises ECDSA keys and signatures on the four curves. Fresh keys sign, and the results are
 * checked by the same key, by keys rebuilt from their parts and, for P-521, by the openssl command
 * line tool. Since keys and nonces are random, the tests check properties and round trips, not
 * fixed signatures.
 */
#include "crypto/ecdsa.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/pem.h"
#include "tests/support/openssl_fixture.h"

namespace kovra::crypto {
namespace {

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

const EcCurve kCurves[] = {EcCurve::kP224, EcCurve::kP256, EcCurve::kP384, EcCurve::kP521};

// Covers both naming schemes, a curve that is not supported, and sizes that are easy to get wrong:
// 521 bits round up to 66 bytes.
TEST(EcdsaTest, CurveTables) {
  EXPECT_EQ(CurveFromName("P-521"), EcCurve::kP521);
  EXPECT_EQ(CurveFromName("prime256v1"), EcCurve::kP256);
  EXPECT_EQ(CurveFromName("secp384r1"), EcCurve::kP384);
  EXPECT_FALSE(CurveFromName("P-192").has_value());
  EXPECT_EQ(CurveByteSize(EcCurve::kP521), 66u);
  EXPECT_EQ(CurveByteSize(EcCurve::kP224), 28u);
  EXPECT_EQ(CurveDigest(EcCurve::kP224), DigestAlgorithm::kSha256);
  EXPECT_EQ(CurveDigest(EcCurve::kP384), DigestAlgorithm::kSha384);
}

TEST(EcdsaTest, SignsAndVerifiesOnEveryCurve) {
  for (EcCurve curve : kCurves) {
    SCOPED_TRACE(CurveName(curve));
    auto key = EcdsaPrivateKey::Generate(curve);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    const size_t size = CurveByteSize(curve);
    ASSERT_EQ(key->Public().Point().size(), 1 + 2 * size);
    EXPECT_EQ(key->Public().Point()[0], 0x04);
    EXPECT_EQ(key->Public().X().size(), size);
    EXPECT_EQ(key->Public().Y().size(), size);

    const auto digest = Digest(CurveDigest(curve), b("message"));
    auto sig = key->SignDigest(digest);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    // r and s carry no leading zeros, so they can be shorter than the curve size but never longer.
    EXPECT_LE(sig->r.size(), size);
    EXPECT_LE(sig->s.size(), size);
    EXPECT_TRUE(sig->r.empty() || sig->r[0] != 0);  // minimal magnitude
    EXPECT_TRUE(key->Public().VerifyDigest(digest, *sig).has_value());

    // Rebuilt from its point, the public key verifies the same signature.
    auto pub = EcdsaPublicKey::FromPoint(curve, key->Public().Point());
    ASSERT_TRUE(pub.has_value()) << pub.error().Message();
    EXPECT_TRUE(pub->Verify(CurveDigest(curve), b("message"), *sig).has_value());
    // One changed letter in the message must make the signature fail.
    EXPECT_FALSE(pub->Verify(CurveDigest(curve), b("massage"), *sig).has_value());

    // DER form of the signature round-trips.
    auto der = EcdsaSignatureToDer(*sig);
    ASSERT_TRUE(der.has_value());
    auto back = EcdsaSignatureFromDer(*der);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->r, sig->r);
    EXPECT_EQ(back->s, sig->s);
    EXPECT_TRUE(pub->VerifyDigestDer(digest, *der).has_value());

    // Private scalar and point rebuild the key.
    auto rebuilt = EcdsaPrivateKey::FromComponents(curve, *key->Scalar(), key->Public().Point());
    // FromComponents checks that scalar and point belong together, so success here also shows that
    // Scalar() returned the right number.
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Message();
    EXPECT_TRUE(pub->VerifyDigest(digest, *rebuilt->SignDigest(digest)).has_value());
  }
}

TEST(EcdsaTest, RejectsPointsOffTheCurve) {
  auto key = EcdsaPrivateKey::Generate(EcCurve::kP256);
  ASSERT_TRUE(key.has_value());
  std::vector<uint8_t> point = key->Public().Point();

  auto off = point;
  // The last byte belongs to Y, so X stays valid and only the curve equation is broken.
  off.back() ^= 1;  // y changed: no longer on the curve
  EXPECT_FALSE(EcdsaPublicKey::FromPoint(EcCurve::kP256, off).has_value());
  // The right point on the wrong curve.
  EXPECT_FALSE(EcdsaPublicKey::FromPoint(EcCurve::kP384, point).has_value());
  // Compressed form, short point, all zeros.
  auto compressed = point;
  // The length stays at 65 bytes, so it is the prefix byte that gets this point refused, not its
  // size.
  compressed[0] = 0x02;
  EXPECT_FALSE(EcdsaPublicKey::FromPoint(EcCurve::kP256, compressed).has_value());
  // 64 bytes are one short of the 65 that P-256 needs.
  EXPECT_FALSE(EcdsaPublicKey::FromPoint(EcCurve::kP256, std::span(point).first(64)).has_value());
  std::vector<uint8_t> zeros(65, 0);
  // With the right prefix and length, the point (0, 0) passes the format test and must be refused
  // because it is not on the curve.
  zeros[0] = 0x04;
  EXPECT_FALSE(EcdsaPublicKey::FromPoint(EcCurve::kP256, zeros).has_value());
}

TEST(EcdsaTest, LongDigestIsCutToTheOrder) {
  // A SHA-512 digest on P-256 signs as its leftmost 256 bits.
  auto key = EcdsaPrivateKey::Generate(EcCurve::kP256);
  ASSERT_TRUE(key.has_value());
  const auto digest = Digest(DigestAlgorithm::kSha512, b("long"));
  auto sig = key->SignDigest(digest);
  ASSERT_TRUE(sig.has_value());
  // Verifying with only the first 32 of the 64 digest bytes succeeds because P-256 has a 256-bit
  // order, so signing ignored the rest.
  EXPECT_TRUE(key->Public().VerifyDigest(std::span(digest).first(32), *sig).has_value());
}

// Uses an independent verifier, so an encoding error that signing and verifying share would show.
// It needs the openssl tool on the path.
TEST(EcdsaTest, OpensslVerifiesP521Signature) {
  auto key = EcdsaPrivateKey::Generate(EcCurve::kP521);
  ASSERT_TRUE(key.has_value());
  testing::TempDir dir;
  const std::string pub = dir.File("pub.pem"), msg = dir.File("msg"), sig = dir.File("sig");
  testing::WriteFile(pub, EncodePem("PUBLIC KEY", *key->Public().ToDer()));
  const auto data = b("signed on P-521");
  testing::WriteFile(msg, data);
  // The tool hashes the message file itself, so the digest signed here must be SHA-512 of the same
  // bytes, and the signature must be in DER form.
  testing::WriteFile(sig, *key->SignDigestDer(Digest(DigestAlgorithm::kSha512, data)));
  EXPECT_EQ(testing::Run("openssl dgst -sha512 -verify " + pub + " -signature " + sig + " " + msg), 0);

  // PEM round trip and public DER parse.
  auto loaded = EcdsaPrivateKey::FromPem(*key->ToPem());
  ASSERT_TRUE(loaded.has_value());
  // Equal points show that the PEM text kept the same key, since fromHandle reads the point back
  // from the loaded one.
  EXPECT_EQ(loaded->Public().Point(), key->Public().Point());
  auto from_der = EcdsaPublicKey::FromDer(*key->Public().ToDer());
  ASSERT_TRUE(from_der.has_value());
  EXPECT_EQ(from_der->Curve(), EcCurve::kP521);
}

}  // namespace
}  // namespace kovra::crypto

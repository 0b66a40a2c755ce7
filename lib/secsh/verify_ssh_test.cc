/*
 * Exercises VerifySsh with signatures made by SignSsh from freshly generated RSA and ECDSA keys,
 * and with a fixed Ed25519 vector in a blob built by hand. Both tests pair accepted input with
 * altered input that has to fail.
 */
#include "secsh/verify_ssh.h"

#include <gtest/gtest.h>

#include "encoding/hex.h"
#include "secsh/private_key.h"
#include "secsh/sign_ssh.h"

namespace kovra::secsh {
namespace {

Bytes b(std::string_view s) { return {s.begin(), s.end()}; }

TEST(VerifySsh, SignaturesOfOurOwnKeysCheckAndTamperingFails) {
  auto rsa = GenerateRsaKey(2048, "", "", "");
  ASSERT_TRUE(rsa) << rsa.error().Message();
  auto ecdsa = GenerateEcdsaKey("", "", "", "nistp384");
  ASSERT_TRUE(ecdsa) << ecdsa.error().Message();
  const Bytes data = b("session identifier");
  struct Case {
    std::shared_ptr<const PrivateKey> key;
    std::string type;
  } cases[] = {{*rsa, "ssh-rsa"}, {*rsa, "rsa-sha2-256"}, {*rsa, "rsa-sha2-512"}, {*ecdsa, "ecdsa-sha2-nistp384"}};
  // The one RSA key is used under three algorithm names, so each digest choice is covered.
  for (const auto& c : cases) {
    auto blob = SignSsh(*c.key, c.type, data);
    ASSERT_TRUE(blob) << c.type << ": " << blob.error().Message();
    const PublicKeyPtr pub = c.key->GetPublicKey();
    EXPECT_TRUE(VerifySsh(*pub, data, *blob)) << c.type;
    EXPECT_FALSE(VerifySsh(*pub, b("another identifier"), *blob)) << c.type;
    Bytes bent = *blob;
    // Flipping a bit in the last byte changes the signature value but no length field, so the
    // refusal should come from the signature check and not from decoding.
    bent.back() ^= 1;
    EXPECT_FALSE(VerifySsh(*pub, data, bent)) << c.type;
  }
  // A signature of one key does not pass for the other kind.
  auto rsa_blob = SignSsh(**rsa, "rsa-sha2-256", data);
  ASSERT_TRUE(rsa_blob);
  // The exact message shows that the key kind was refused before any signature was checked.
  auto wrong = VerifySsh(*(*ecdsa)->GetPublicKey(), data, *rsa_blob);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Signature algorithm rsa-sha2-256 does not match key type ecdsa-sha2-nistp384");
}

TEST(VerifySsh, Ed25519KnownAnswerAndMalformedBlobs) {
  // RFC 8032 section 7.1, test 2 (message 0x72).
  auto raw = encoding::DecodeHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto sig = encoding::DecodeHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  ASSERT_TRUE(raw && sig);
  Ed25519PublicKey key(*raw, "", "", "");
  Writer w;
  w.WriteString("ssh-ed25519");
  w.WriteString(*sig);
  auto checked = VerifySsh(key, Bytes{0x72}, w.bytes());
  // A build without Ed25519 skips the rest of this test, including the malformed blobs below.
  if (!checked && checked.error().Message().find("not supported by this build") != std::string::npos) {
    GTEST_SKIP() << checked.error().Message();
  }
  EXPECT_TRUE(checked);
  EXPECT_FALSE(VerifySsh(key, Bytes{0x73}, w.bytes()));

  Writer unknown;
  unknown.WriteString("ssh-dss");
  unknown.WriteString(*sig);
  // The key and signature bytes are the same as above; only the name differs, so the name alone
  // causes the refusal.
  auto refused = VerifySsh(key, Bytes{0x72}, unknown.bytes());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Unsupported signature algorithm ssh-dss");
  // The length field announces 9 bytes but one follows; the empty blob below lacks even the
  // length.
  EXPECT_FALSE(VerifySsh(key, Bytes{0x72}, Bytes{0, 0, 0, 9, 's'}));
  EXPECT_FALSE(VerifySsh(key, Bytes{0x72}, Bytes{}));
}

}  // namespace
}  // namespace kovra::secsh

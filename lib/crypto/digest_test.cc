/*
 * Checks digests, HMAC-SHA256, constant-time comparison and random bytes. Digests and HMACs are
 * compared as hex with fixed known answers, so an error shared by the one-shot and incremental
 * paths would still show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "encoding/hex.h"

namespace kovra::crypto {
namespace {

using encoding::EncodeHex;

// Turns text into the byte vector the HMAC and comparison functions are given here.
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DigestTest, KnownAnswersForAbc) {
  const struct {
    DigestAlgorithm alg;
    const char* hex;
  } cases[] = {
      {DigestAlgorithm::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::kSha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {DigestAlgorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(DigestName(c.alg));
    EXPECT_EQ(EncodeHex(Digest(c.alg, std::string_view("abc"))), c.hex);
    EXPECT_EQ(Digest(c.alg, std::string_view("abc")).size(), DigestSize(c.alg));
    // The same input in pieces must give the same digest; the empty piece in the middle must
    // change nothing.
    Hasher h(c.alg);
    h.Update(std::string_view("a"));
    h.Update(std::string_view(""));
    h.Update(std::string_view("bc"));
    EXPECT_EQ(EncodeHex(h.Finish()), c.hex);
  }
}

TEST(HmacTest, Rfc4231Cases) {
  // Test case 1 and test case 2 of RFC 4231.
  EXPECT_EQ(EncodeHex(HmacSha256(std::vector<uint8_t>(20, 0x0b), b("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(EncodeHex(HmacSha256(b("Jefe"), b("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Test case 6: a key longer than the block size is hashed first.
  EXPECT_EQ(EncodeHex(HmacSha256(std::vector<uint8_t>(131, 0xaa),
                                 b("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Covers a difference in the last byte, a shorter input that is a prefix of the other, and two
// empty inputs, which count as equal.
TEST(HmacTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals(b("abc"), b("abc")));
  EXPECT_FALSE(ConstantTimeEquals(b("abc"), b("abd")));
  EXPECT_FALSE(ConstantTimeEquals(b("abc"), b("ab")));
  EXPECT_TRUE(ConstantTimeEquals({}, {}));
}

TEST(RandomTest, FillsFreshBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with probability 2^-256, so equality here means the
  // generator repeats itself.
  EXPECT_NE(*a, *b);
  // A request for zero bytes must succeed with an empty vector, not report an error.
  EXPECT_TRUE(RandomBytes(0)->empty());
}

}  // namespace
}  // namespace kovra::crypto

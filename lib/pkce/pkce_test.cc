/*
 * Checks the challenge against the RFC's example pair, the shape and freshness of generated
 * values, and the refusal of other methods.
 */
#include "pkce/pkce.h"

#include <gtest/gtest.h>

namespace kovra::pkce {
namespace {

TEST(PkceTest, Rfc7636AppendixB) {
  auto challenge = Challenge("S256", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(*challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, GeneratesFreshUrlSafeValues) {
  auto a = Generate("S256");
  auto b = Generate("S256");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge.size(), 43u);
  // Two equal draws of 32 random bytes are practically impossible, so equality means a broken
  // source.
  EXPECT_NE(a->verifier, b->verifier);
  // Padding or the standard alphabet's "+" and "/" would be found here.
  EXPECT_EQ(a->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a->challenge, *Challenge("S256", a->verifier));
}

TEST(PkceTest, RefusesOtherMethods) {
  // The comparison is exact, so even a change of case is refused.
  for (const char* method : {"plain", "s256", ""}) {
    auto v = Generate(method);
    ASSERT_FALSE(v.has_value()) << method;
    EXPECT_EQ(v.error().Message(), "Unsupported code_challenge_method");
  }
}

}  // namespace
}  // namespace kovra::pkce

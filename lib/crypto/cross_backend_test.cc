// Signatures of this program's crypto backend verify with the other backend
// (its command-line tool) and with the openssl command, and the other
// backend's signatures verify here: every RSA digest and every curve.
#include <gtest/gtest.h>

#include <string>

#include "crypto/cross_backend_files.h"
#include "tests/support/openssl_fixture.h"

namespace kovra::crypto {
namespace {

const std::string kOtherBackend = KOVRA_OTHER_BACKEND_TOOL;

TEST(CrossBackendTest, OtherBackendAndOpensslVerifyOurSignatures) {
  testing::TempDir dir;
  const std::string d = dir.File("");
  ASSERT_TRUE(cross::SignAll(d).has_value());
  std::string out;
  EXPECT_EQ(testing::Run(kOtherBackend + " verify " + d + " 2>&1", &out), 0) << out;
  for (const cross::Case& c : cross::Cases()) {
    SCOPED_TRACE(c.name);
    const std::string cmd = "openssl dgst -" + std::string(DigestName(c.digest)) + " -verify " + dir.File(c.name) +
                            ".pub.pem -signature " + dir.File(c.name) + ".sig " + dir.File("message");
    EXPECT_EQ(testing::Run(cmd), 0) << cmd;
  }
  // A damaged signature is refused by the other side too.
  auto sig = cross::ReadBytes(dir.File("ec-p521.sig"));
  sig[sig.size() / 2] ^= 1;
  cross::WriteBytes(dir.File("ec-p521.sig"), sig);
  EXPECT_NE(testing::Run(kOtherBackend + " verify " + d), 0);
}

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
  st = cross::VerifyAll(d);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
}

}  // namespace
}  // namespace kovra::crypto

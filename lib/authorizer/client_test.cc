/*
 * Pins down two things: how Client::New turns an endpoint into the CA root, and how identities
 * requests and answers are converted. The endpoint tests give or withhold an HTTP client, because
 * that decides whether a plain http root is accepted. The request tests share one fixture key,
 * call ConvertIdentitiesRequest and compare the query and JSON body as exact text. The answer test
 * feeds malformed bodies and then a good one to ConvertIdentitiesResponse, with and without a key
 * cache.
 */
#include "authorizer/client.h"

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "secsh/public_key.h"

namespace kovra::authorizer {
namespace {

TEST(ClientTest, EndpointGivesTheServiceRoot) {
  // An explicit scheme is kept and the path is dropped. Without a scheme the port matters: 1443
  // and 443 give https, 8080 gives http, and no port gives https.
  struct Case {
    std::string endpoint, root;
  } cases[] = {
      {"https://kovra.example.test:8443/api/authorizer/v1", "https://kovra.example.test:8443"},
      {"http://kovra.example.test/api/authorizer/v1", "http://kovra.example.test"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"kovra.example.test:1443", "https://kovra.example.test:1443"},
      {"kovra.example.test:443", "https://kovra.example.test:443"},
      {"kovra.example.test:8080", "http://kovra.example.test:8080"},
      {"kovra.example.test", "https://kovra.example.test"},
  };
  for (const auto& c : cases) {
    // Over a given HTTP client: the root is only derived.
    auto client = Client::New(c.endpoint, agent::http::HttpClient{});
    ASSERT_TRUE(client) << c.endpoint << ": " << client.error().Message();
    EXPECT_EQ((*client)->CaApi(), c.root) << c.endpoint;
    // A client of its own speaks https only.
    auto own = Client::New(c.endpoint, std::nullopt);
    // With std::nullopt in place of a client, the same endpoint must fail exactly when its
    // expected root is http, as for port 8080.
    EXPECT_EQ(own.has_value(), c.root.starts_with("https://")) << c.endpoint;
  }
}

TEST(ClientTest, MalformedEndpoints) {
  auto bad_port = Client::New("kovra.example.test:http", std::nullopt);
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().Message(), "Invalid port number");
  auto empty = Client::New("", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Malformed API endpoint");
  // The scheme and path are well formed here, so the space in the host is what has to be refused.
  EXPECT_FALSE(Client::New("https://exa mple/", std::nullopt));
}

class IdentitiesRequestTest : public ::testing::Test {
 protected:
  // The exponent bytes 1, 0, 1 are 65537, and 256 bytes of modulus with the top bit set make 2048
  // bits. The modulus is a fill pattern, so the key can be serialized and compared but is no use
  // for signing.
  secsh::PublicKeyPtr key_ = secsh::MakeRsaPublicKey(std::vector<uint8_t>{1, 0, 1}, std::vector<uint8_t>(256, 0xc5),
                                                    "eph-id", "Agent-1", "Kovra SSH ephemeral key");
};

TEST_F(IdentitiesRequestTest, QueryNamesTheRequestedKindsInTableOrder) {
  // 0x5 is 0x1 | 0x4, and %2C is the escaped comma between names. In the last case 0x80 is written
  // first, yet x509-cert (0x2) still leads, and zero bits give no query at all, not even the
  // question mark.
  struct Case {
    uint32_t bits;
    std::string query;
  } cases[] = {
      {0x5, "?type=openssh-cert%2Cssh-public-key"},
      {0x401, "?type=openssh-cert%2Cssh-x509-cert"},
      {0x0, ""},
      {0x80 | 0x2, "?type=x509-cert%2Copenssh-cert-mitm"},
  };
  for (const auto& c : cases) {
    auto request = ConvertIdentitiesRequest(c.bits, *key_, "", "", "", "", "");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->query, c.query);
  }
}

TEST_F(IdentitiesRequestTest, BodyCarriesTheKeyAndOnlyTheGivenTargetFields) {
  auto blob = key_->Serialize();
  ASSERT_TRUE(blob);
  std::string b64 = encoding::EncodeBase64(*blob, encoding::Base64::kRawStd);
  auto bare = ConvertIdentitiesRequest(5, *key_, "", "", "", "", "");
  ASSERT_TRUE(bare);
  // The body is compared as a whole string, so a change in member order or an empty member such as
  // "hostid":"" would fail here.
  EXPECT_EQ(bare->body, R"({"public_key":")" + b64 + R"("})");
  auto full = ConvertIdentitiesRequest(5, *key_, "host-1", "web01", "alice", "SSH", "role-dev");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, R"({"public_key":")" + b64 +
                            R"(","hostid":"host-1","hostname":"web01","username":"alice","service":"SSH","roleid":"role-dev"})");
}

TEST_F(IdentitiesRequestTest, MalformedAnswersFailTheWholeConversion) {
  auto blob = key_->Serialize();
  ASSERT_TRUE(blob);
  std::string b64 = encoding::EncodeBase64(*blob, encoding::Base64::kRawStd);
  std::string padded = encoding::EncodeBase64(std::vector<uint8_t>(blob->begin(), blob->end() - 1),
                                              encoding::Base64::kStd);
  // One byte less than the full blob has to leave a length that is not a multiple of three, or the
  // case below would hold no padding to refuse.
  ASSERT_TRUE(padded.ends_with("="));
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"certificates":[{"type":"PGP","data":""}]})", "Unknown certificate type: PGP"},
      {R"({"principal_keys":[{"id":"k","public_key":")" + padded + R"("}]})", ""},
      {R"({"principal_keys":[{"id":"k","public_key":")" + b64 + R"(","size":"big"}]})", ""},
      {R"({"certificates":[{"type":"OpenSSH","data":")" + b64 + R"("}]})", ""},
      {R"({"certificates":"none"})", ""},
      {R"(not json)", ""},
      {R"({"principal_keys":[{"id":"k","public_key":")" + b64.substr(0, 40) + R"("}]})", ""},
  };
  // Decoded keys kept from one answer to the next change nothing.
  secsh::PublicKeyCache keys;
  // The three rounds run without a cache, with an empty one, and with the one the second round
  // left behind. The cast gives the list a single element type, which a bare nullptr would
  // prevent.
  for (secsh::PublicKeyCache* cache : {static_cast<secsh::PublicKeyCache*>(nullptr), &keys, &keys}) {
    SCOPED_TRACE(cache != nullptr ? "cached" : "uncached");
    for (const auto& c : cases) {
      auto converted = ConvertIdentitiesResponse(c.body, *key_, cache);
      ASSERT_FALSE(converted) << c.body;
      // An empty expected error means that only the failure counts and its text is left open.
      if (!c.error.empty()) {
        EXPECT_EQ(converted.error().Message(), c.error);
      }
    }

    auto good = ConvertIdentitiesResponse(
        R"({"principal_keys":[{"id":"k1","group_id":"g","comment":"c","public_key":")" + b64 +
            R"("}],"passphrase":"pp","extra":1})",
        *key_, cache);
    ASSERT_TRUE(good) << good.error().Message();
    ASSERT_EQ(good->PrincipalKeys.size(), 1u);
    EXPECT_EQ(good->PrincipalKeys[0].ID, "k1");
    EXPECT_EQ(good->PrincipalKeys[0].PublicKey->GroupID(), "g");
    EXPECT_EQ(good->PrincipalKeys[0].PublicKey->Comment(), "c");
    EXPECT_EQ(good->PrincipalKeys[0].PublicKey->Serialize().value(), *blob);
    EXPECT_EQ(good->Passphrase, "pp");
  }
}

}  // namespace
}  // namespace kovra::authorizer

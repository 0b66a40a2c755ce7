/*
 * Checks the serialized, signed and JSON forms of SignedAuthorization and the headers the four
 * authorizers build. Fixed byte strings and header texts pin the wire format, while the records
 * inside Bearer headers are decoded back to JSON and compared by field. A stub token provider
 * stands in for a login session. The SSO tests run real child programs from a temporary directory
 * and judge them by the header, the error text and the files left behind.
 */
#include "authorizer/authorizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "authorizer/errors.h"
#include "authorizer/signed_authorization.h"
#include "crypto/hmac.h"
#include "encoding/base64.h"
#include "tests/support/fake_program.h"
#include "tests/support/host_command.h"

namespace kovra::authorizer {
namespace {

using encoding::Base64;

// Undoes the Bearer header: drops the seven characters of "Bearer ", decodes the unpadded Base64
// and parses the JSON. It uses EXPECT because the ASSERT macros need a function that returns void.
nlohmann::json bearerRecord(const std::string& header) {
  EXPECT_TRUE(header.starts_with("Bearer ")) << header;
  auto raw = encoding::DecodeBase64(header.substr(7), Base64::kRawStd);
  EXPECT_TRUE(raw) << raw.error().Message();
  return nlohmann::json::parse(std::string(raw->begin(), raw->end()));
}

TEST(SignedAuthorizationTest, SerializeWritesOnlyFilledFieldsInKeyOrder) {
  SignedAuthorization auth;
  auth.Created = 1;
  auth.SignerID = "gw";
  // Created takes eight big-endian bytes, "gw" follows as a four-byte length 2 and its text, and
  // the last four bytes are uid -1. Field names are not written.
  std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0x67, 0x77, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(auth.Serialize(), expected);

  // Addresses travel as one string of strings, before "created".
  auth.Addresses = {"a", "bc"};
  auto with_addresses = auth.Serialize();
  // The outer length 11 is the sum of the inner strings with their own lengths: 4 + 1 for "a" and
  // 4 + 2 for "bc".
  std::vector<uint8_t> prefix = {0, 0, 0, 11, 0, 0, 0, 1, 'a', 0, 0, 0, 2, 'b', 'c'};
  ASSERT_GE(with_addresses.size(), prefix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), with_addresses.begin()));
}

TEST(SignedAuthorizationTest, SignatureIsHmacOfTheSignedFormAndCoversEveryField) {
  const std::vector<uint8_t> secret = {1, 2, 3, 4};
  SignedAuthorization auth;
  auth.Created = 1700000000000;
  auth.Username = "alice";
  auth.SignerID = "gw";
  auth.Sign(secret);
  // An HMAC-SHA256 is 32 bytes: 30 of them make 40 Base64 characters and the last 2 make 3,
  // without padding.
  EXPECT_EQ(auth.Signature.size(), 43u);
  EXPECT_EQ(auth.Signature,
            encoding::EncodeBase64(crypto::HmacSha256(secret, auth.Serialize()), Base64::kRawStd));

  // The signature itself is not part of what is signed.
  SignedAuthorization copy = auth;
  copy.Signature = "something else";
  EXPECT_EQ(copy.Serialize(), auth.Serialize());

  for (auto fill : std::vector<std::function<void(SignedAuthorization&)>>{
           [](auto& a) { a.Hostname = "h"; }, [](auto& a) { a.TargetUsername = "root"; },
           [](auto& a) { a.TargetHostname = "db01"; }, [](auto& a) { a.UsernameSource = "ldap"; },
           [](auto& a) { a.UsernameSourceID = "7"; }, [](auto& a) { a.Addresses = {"10.0.0.1"}; },
           [](auto& a) { a.ServiceToken = "s"; }, [](auto& a) { a.Token = "t"; }}) {
    // The copy still carries the old signature; Sign replaces it, so a difference comes from the
    // filled field alone.
    SignedAuthorization changed = auth;
    fill(changed);
    changed.Sign(secret);
    EXPECT_NE(changed.Signature, auth.Signature);
  }
}

// uid appears although the test does not set it, because it defaults to -1. The JSON order differs
// from the binary one: here addresses come after created.
TEST(SignedAuthorizationTest, JsonLeavesOutEmptyFields) {
  SignedAuthorization auth;
  auth.Created = 42;
  auth.Token = "tok";
  EXPECT_EQ(auth.ToJSON(), R"({"uid":-1,"created":42,"token":"tok"})");
  auth.TargetHostname = "db01";
  auth.Addresses = {"a"};
  EXPECT_EQ(auth.ToJSON(), R"({"uid":-1,"created":42,"targetHostname":"db01","addresses":["a"],"token":"tok"})");
}

// Answers GetBearerToken with a fixed token or error; the other calls do nothing and succeed.
// Return types are spelled kovra::Status because the member function named Status hides the type
// inside the class.
class FixedTokens : public TokenProvider {
 public:
  explicit FixedTokens(Result<std::string> token) : token_(std::move(token)) {}
  Result<std::string> GetBearerToken() override { return token_; }
  kovra::Status Login(std::string_view, std::string_view) override { return {}; }
  Result<LoginChallengeInfo> LoginChallenge() override { return LoginChallengeInfo{}; }
  kovra::Status LoginChallengeResponse(std::string_view) override { return {}; }
  kovra::Status Logout() override { return {}; }
  kovra::Status Status() override { return {}; }

 private:
  Result<std::string> token_;
};

TEST(AgentAuthorizerTest, WrapsTheAccessTokenInASignedAuthorization) {
  AgentAuthorizer authorizer(std::make_shared<FixedTokens>(std::string("access-123")));
  auto header = authorizer.Authorization();
  ASSERT_TRUE(header) << header.error().Message();
  auto record = bearerRecord(*header);
  // Exactly uid, created and token: this authorizer adds no signature or signer.
  EXPECT_EQ(record.size(), 3u) << record.dump();
  EXPECT_EQ(record["uid"], -1);
  EXPECT_EQ(record["token"], "access-123");
  // The time is taken inside the call, so the check allows 60000 ms, one minute, either way.
  EXPECT_NEAR(static_cast<double>(record["created"].get<uint64_t>()), static_cast<double>(NowMillis()), 60000.0);
}

TEST(AgentAuthorizerTest, ProviderErrorIsReturnedUnchanged) {
  AgentAuthorizer authorizer(std::make_shared<FixedTokens>(std::unexpected(ErrAccessTokenExpired())));
  auto header = authorizer.Authorization();
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().Is(ErrAccessTokenExpired()));
  EXPECT_TRUE(authorizer.IsSessionAuthorizer());
  EXPECT_FALSE(PasswordAuthorizer("u", "p").IsSessionAuthorizer());
}

// The pair joined by a colon is encoded without "=": "alice:pw" is 8 bytes and gives 11 characters
// where padding would make 12.
TEST(PasswordAuthorizerTest, BasicHeaderWithoutPadding) {
  struct Case {
    std::string user, password, header;
  } cases[] = {
      {"alice", "pw", "Basic YWxpY2U6cHc"},             // 8 bytes: would end in "="
      {"bob", "a:b:c:", "Basic Ym9iOmE6YjpjOg"},        // colons in the password stay
      {"ab", "c", "Basic YWI6Yw"},                       // 4 bytes: would end in "=="
      {"abc", "def12", "Basic YWJjOmRlZjEy"},           // 9 bytes: no padding anyway
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordAuthorizer(c.user, c.password).Authorization().value_or("error"), c.header);
  }
}

TEST(GatewayAuthorizerTest, SignsTheAccountWithTheConfiguredSecret) {
  const std::string secret_b64 = encoding::EncodeBase64(std::string_view("gateway secret"), Base64::kStd);
  auto gateway = NewGatewayAuthorizer("gw-1", secret_b64, "alice", "ldap", "src-1", "root", "db01");
  ASSERT_TRUE(gateway) << gateway.error().Message();
  auto header = (*gateway)->Authorization();
  ASSERT_TRUE(header);
  auto record = bearerRecord(*header);
  EXPECT_EQ(record["signerId"], "gw-1");
  EXPECT_EQ(record["username"], "alice");
  EXPECT_EQ(record["usernameSource"], "ldap");
  EXPECT_EQ(record["usernameSourceId"], "src-1");
  EXPECT_EQ(record["targetUsername"], "root");
  EXPECT_EQ(record["targetHostname"], "db01");
  EXPECT_FALSE(record.contains("token"));

  SignedAuthorization again;
  // The creation time is the one value the test cannot foresee, so it is copied from the record;
  // with it the signature can be recomputed from the same fields and secret.
  again.Created = record["created"];
  again.Username = "alice";
  again.UsernameSource = "ldap";
  again.UsernameSourceID = "src-1";
  again.TargetUsername = "root";
  again.TargetHostname = "db01";
  again.SignerID = "gw-1";
  std::string secret = "gateway secret";
  again.Sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  EXPECT_EQ(record["signature"], again.Signature);
}

// "Zm9vYg==" is the four bytes "foob". The same text without its two padding characters must fail,
// as must characters outside the alphabet.
TEST(GatewayAuthorizerTest, SecretMustBePaddedBase64) {
  EXPECT_FALSE(NewGatewayAuthorizer("gw", "Zm9vYg", "u", "", "", "", ""));  // unpadded
  EXPECT_FALSE(NewGatewayAuthorizer("gw", "not base64!", "u", "", "", "", ""));
  EXPECT_TRUE(NewGatewayAuthorizer("gw", "Zm9vYg==", "u", "", "", "", ""));
}

// The SSO programs are copies of the fake helper program, whose file name
// says what it does (tests/support/fake_program.cc).
class SsoAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::MakeTempDir("kovra-sso"); }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string program(std::string_view behaviour) { return testing::FakeProgram(dir_, behaviour); }

  std::string dir_;
};

TEST_F(SsoAgentTest, SendsTheTrimmedOutputOfTheProgram) {
  // The program wants exactly "-config" and the path, and an empty input;
  // what it says on standard error is not part of the token.
  std::string config = dir_ + "/my sso.conf";
  // The space in the file name shows that the path reaches the program as one argument.
  std::ofstream(config) << "alice";
  SsoAgentAuthorizer authorizer(program("token") + ";" + config);
  auto header = authorizer.Authorization();
  ASSERT_TRUE(header) << header.error().Message();
  EXPECT_EQ(*header, "Bearer token-for-alice");
}

// One text uses POSIX shell syntax, the other the quoting of the Windows command processor. Both
// runs must succeed and the marker file must stay absent. The texts themselves hold no semicolon,
// which would split the setting into more than two parts.
TEST_F(SsoAgentTest, ArgumentsAreNeverInterpretedByAShell) {
  const std::string marker = dir_ + "/pwned";
  for (const std::string& config : {"x $(touch " + marker + ") && touch " + marker,
                                    "x\\\" & echo x > " + marker + " & rem \\"}) {
    SsoAgentAuthorizer authorizer(program("tok") + ";" + config);
    ASSERT_TRUE(authorizer.Authorization()) << config;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SsoAgentTest, FailuresOfTheProgram) {
  auto failed = SsoAgentAuthorizer(program("exit3") + ";cfg").Authorization();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Failed to call SSO Agent: exit status 3");

  const std::string missing_program = dir_ + "/no-such-program";
  auto missing = SsoAgentAuthorizer(missing_program + ";cfg").Authorization();
  ASSERT_FALSE(missing);
  // The system's own reason after the last colon can differ between platforms, so the prefix alone
  // is compared.
  EXPECT_TRUE(missing.error().Message().starts_with("Failed to call SSO Agent: fork/exec " + missing_program + ": "))
      << missing.error().Message();
}

// A program that never answers is killed after the time limit (shortened
// here through the test seam) instead of holding the request forever.
TEST_F(SsoAgentTest, ProgramThatNeverAnswersTimesOut) {
  const auto started = std::chrono::steady_clock::now();
  auto authorizer = SsoAgentAuthorizer::WithTimeoutForTesting(program("hang") + ";cfg", std::chrono::seconds(2));
  auto timed_out = authorizer->Authorization();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "Failed to call SSO Agent: no answer within 2 s");
  // The limit was 2 s; the margin up to 10 s allows for a slow machine while still telling a kill
  // from a hang.
  EXPECT_LT(took, std::chrono::seconds(10));
  // The program is gone, not left running: it stopped marking that it lives.
  const auto alive = std::filesystem::path(dir_) / "alive";
  // The file must exist first, or an unchanged size would prove nothing about a program that had
  // not started.
  ASSERT_TRUE(std::filesystem::exists(alive));
  const auto size = std::filesystem::file_size(alive);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(std::filesystem::file_size(alive), size) << "the SSO program still runs";

  // The limit is on the whole answer: a program that finishes in time passes.
  auto quick = SsoAgentAuthorizer::WithTimeoutForTesting(program("tok") + ";cfg", std::chrono::seconds(20));
  EXPECT_EQ(quick->Authorization().value_or(""), "Bearer tok");
  // The tests above shorten the limit, so the regular value is pinned here.
  EXPECT_EQ(kSsoAgentTimeout, std::chrono::seconds(60));
}

TEST_F(SsoAgentTest, SettingMustHaveExactlyTwoParts) {
  const std::string touch = program("touch");
  // One part, three parts and the empty string, which counts as one empty part.
  for (const std::string& setting : {touch, touch + ";a;b", std::string()}) {
    auto header = SsoAgentAuthorizer(setting).Authorization();
    ASSERT_FALSE(header) << setting;
    EXPECT_EQ(header.error().Message(), "Invalid SSO agent argument");
  }
  // The file would show that the program ran; the number of parts must be checked before anything
  // is started.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));
}

}  // namespace
}  // namespace kovra::authorizer

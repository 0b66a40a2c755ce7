// The CA client and the authorizers against the test server over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "authorizer/authorizer.h"
#include "authorizer/client.h"
#include "authorizer/errors.h"
#include "crypto/ecdsa.h"
#include "crypto/rsa.h"
#include "secsh/agent/clients/rest_client.h"
#include "tests/support/fake_program.h"
#include "tests/support/server_clients_fixture.h"
#include "secsh/buffer.h"
#include "secsh/openssh_certificate.h"
#include "secsh/private_key.h"
#include "secsh/public_key.h"
#include "secsh/x509_certificate.h"

namespace kovra::authorizer {
namespace {

using nlohmann::json;

// Exercises the CA client end to end over HTTPS and checks both sides of each exchange: what the
// client decoded, and what the test server recorded about the request. The suite generates one
// ECDSA ephemeral key, while every test gets a new Client and an AgentAuthorizer on top of the
// fixture's OAuth client, which has a token only after loginAlice(). The server is shared by the
// tests, so its logs and counters keep growing. Tests therefore take a sequence number or count
// first and look only at what came later, and they undo or use up the scenario changes and faults
// they install.
class CaClientTest : public agent::testing_support::ServerClientsTest {
 protected:
  // GoogleTest calls only the most derived version of this static hook, so the base one must be
  // called by hand, and first.
  static void SetUpTestSuite() {
    ServerClientsTest::SetUpTestSuite();
    // The id and the comment are not arbitrary: the identities test expects the id on the
    // certificate's inner key and the comment quoted inside that key's comment.
    auto key = secsh::GenerateEcdsaKey("0b5c9a1e-eph", "Agent-42", "Kovra SSH ephemeral key", "nistp256");
    ASSERT_TRUE(key) << key.error().Message();
    key_ = *key;
  }
  static void TearDownTestSuite() {
    key_.reset();
    ServerClientsTest::TearDownTestSuite();
  }

  void SetUp() override {
    ServerClientsTest::SetUp();
    // The client keeps only scheme, host and port of this URL. The path given here is dropped,
    // which is why the tests see requests under /authorizer/api/v1 instead.
    auto ca = Client::New(server_->BaseUrl() + "/api/authorizer/v1", https_->HttpsClient());
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    agent_auth_ = std::make_shared<AgentAuthorizer>(oauth_);
  }

  const secsh::PublicKey& ephemeral() const { return *key_->GetPublicKey(); }

  // Returns -1 when the state can't be read. The EXPECT has already failed the test by then, so
  // two equal -1 results can't pass as "nothing was sent".
  int identitiesRequests() {
    auto state = server_->State();
    EXPECT_TRUE(state);
    return state ? static_cast<int>((*state)["identities_requests"].size()) : -1;
  }
  // Gives the last entry of the server's list, so it must be read straight after the GetIdentities
  // call it is meant to check, before another one is made.
  json lastIdentitiesRequest() {
    auto state = server_->State();
    EXPECT_TRUE(state && !(*state)["identities_requests"].empty());
    return (*state)["identities_requests"].back();
  }

  static std::shared_ptr<const secsh::PrivateKey> key_;
  std::shared_ptr<Client> ca_;
  std::shared_ptr<AgentAuthorizer> agent_auth_;
};

std::shared_ptr<const secsh::PrivateKey> CaClientTest::key_;

// Checks an SSH signature blob of the CA with the principal key.
void verifySshSignature(const secsh::PublicKey& key, std::string_view type, std::span<const uint8_t> data,
                        std::span<const uint8_t> blob) {
  // The blob is two SSH strings, the signature type name and then the raw signature. An ASSERT
  // here leaves only this helper; the calling test goes on.
  secsh::Reader r(blob);
  auto name = r.ReadText();
  auto raw = r.ReadString();
  ASSERT_TRUE(name && raw);
  EXPECT_EQ(*name, type);
  auto native = key.Native();
  ASSERT_TRUE(native);
  if (auto* rsa = std::get_if<crypto::RsaPublicKey>(&*native)) {
    // An RSA key has the type "ssh-rsa" whatever hash is used, so the digest has to come from the
    // signature type rather than from the key.
    auto alg = type == "rsa-sha2-512" ? crypto::DigestAlgorithm::kSha512 : crypto::DigestAlgorithm::kSha256;
    auto ok = rsa->Verify(alg, data, *raw);
    EXPECT_TRUE(ok) << ok.error().Message();
  } else if (auto* ec = std::get_if<crypto::EcdsaPublicKey>(&*native)) {
    // For ECDSA the raw string is itself a nested SSH structure holding the integers r and s, so
    // it needs a second Reader. The digest follows from the key's curve.
    secsh::Reader inner(*raw);
    auto rr = inner.ReadBigInt();
    auto ss = inner.ReadBigInt();
    ASSERT_TRUE(rr && ss);
    crypto::EcdsaSignature sig{rr->Magnitude(), ss->Magnitude()};
    auto ok = ec->Verify(crypto::CurveDigest(ec->Curve()), data, sig);
    EXPECT_TRUE(ok) << ok.error().Message();
  } else {
    // Other key types, Ed25519 among them, fail the test instead of passing unverified; callers
    // must leave them out.
    ADD_FAILURE() << "no verifier for " << key.Type();
  }
}

TEST_F(CaClientTest, IdentitiesDecodeIntoCertificatesAndPrincipalKeys) {
  loginAlice();
  // Taken after the login so that at(0) below is the authorize call of this test and not one of an
  // earlier test.
  int since = lastSeq();
  auto identities = ca_->GetIdentities(kIdentityOpenSshCert | kIdentitySshPublicKey, agent_auth_.get(), ephemeral(),
                                       "", "", "", "", "");
  ASSERT_TRUE(identities) << identities.error().Message();
  auto call = callsTo("/authorizer/api/v1/ca/authorize", since).at(0);
  // The comma between the two identity types is percent-encoded as %2C.
  EXPECT_EQ(call["query"], "type=openssh-cert%2Cssh-public-key");
  EXPECT_EQ(call["headers"]["Content-Type"], "application/json");

  ASSERT_EQ(identities->Certificates.size(), 1u);
  auto cert = std::dynamic_pointer_cast<const secsh::OpenSshCertificate>(identities->Certificates[0]);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->ValidPrincipals(), std::vector<std::string>{"alice"});
  auto inner = cert->PublicKey();
  ASSERT_TRUE(inner);
  // Equal fingerprints show that the certificate was issued for the agent's own key.
  EXPECT_EQ(secsh::Fingerprint(**inner), secsh::Fingerprint(ephemeral()));
  EXPECT_EQ((*inner)->ID(), "0b5c9a1e-eph");
  EXPECT_EQ((*inner)->Comment(), "OpenSSH certificate for public key 'Kovra SSH ephemeral key'");
  // The certificate is signed by the server's SSH user CA.
  std::string ca_line = server_->SshCaPublicKey();
  ASSERT_NE(cert->SignatureKey(), nullptr);
  // Compares the key type only: the CA's public key line must contain the type name of the key
  // that signed the certificate.
  EXPECT_NE(ca_line.find(cert->SignatureKey()->Type()), std::string::npos);

  std::vector<std::string> keys;
  for (const auto& k : identities->PrincipalKeys) {
    keys.push_back(k.GroupID + ":" + k.ID + ":" + k.PublicKey->Type() + ":" + k.PublicKey->Comment());
  }
  // The comparison includes the order of the answer. The connection-sharing test relies on it too,
  // as it takes the first principal key to be the RSA one.
  EXPECT_EQ(keys, (std::vector<std::string>{"grp-shared:pk-rsa:ssh-rsa:Shared RSA principal key",
                                            "grp/ops:pk-ecdsa:ecdsa-sha2-nistp256:Ops ECDSA principal key",
                                            "grp-shared:pk-ed25519:ssh-ed25519:Shared Ed25519 principal key"}));
  EXPECT_EQ(lastIdentitiesRequest()["auth"], "agent");
}

TEST_F(CaClientTest, TargetAndRoleSteerTheCertificate) {
  loginAlice();
  auto identities = ca_->GetIdentities(5, agent_auth_.get(), ephemeral(), "host-web", "127.0.0.1", "root", "SSH",
                                       "role-admin");
  ASSERT_TRUE(identities) << identities.error().Message();
  auto cert = std::dynamic_pointer_cast<const secsh::OpenSshCertificate>(identities->Certificates.at(0));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->ValidPrincipals(), std::vector<std::string>{"root"});
  // An exact comparison: an extra, missing or renamed field in the recorded request fails it.
  EXPECT_EQ(lastIdentitiesRequest()["request"],
            json({{"hostid", "host-web"}, {"hostname", "127.0.0.1"}, {"username", "root"}, {"service", "SSH"},
                  {"roleid", "role-admin"}}));

  // Same target, different role, so the role alone decides the refusal. The error text joins the
  // server's code and message with ": ".
  auto refused = ca_->GetIdentities(5, agent_auth_.get(), ephemeral(), "host-web", "127.0.0.1", "root", "SSH",
                                    "role-dev");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "FORBIDDEN: Access to the target is not granted");
}

TEST_F(CaClientTest, X509IdentitiesCarryTheChain) {
  loginAlice();
  auto identities = ca_->GetIdentities(kIdentityOpenSshCert | kIdentitySshX509Cert, agent_auth_.get(), ephemeral(),
                                       "", "", "", "", "");
  ASSERT_TRUE(identities) << identities.error().Message();
  ASSERT_EQ(identities->Certificates.size(), 2u);
  // Relies on the order of the answer: the OpenSSH certificate comes first and the X.509 one
  // second.
  auto x509 = std::dynamic_pointer_cast<const secsh::SshX509Certificate>(identities->Certificates[1]);
  ASSERT_NE(x509, nullptr);
  auto key = x509->PublicKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(secsh::Fingerprint(**key), secsh::Fingerprint(ephemeral()));
  // Public keys were not among the requested types, so none may be returned.
  EXPECT_TRUE(identities->PrincipalKeys.empty());
}

TEST_F(CaClientTest, PrincipalKeysSignThroughTheCa) {
  loginAlice();
  auto identities = ca_->GetIdentities(5, agent_auth_.get(), ephemeral(), "", "", "", "", "");
  ASSERT_TRUE(identities) << identities.error().Message();
  const std::vector<uint8_t> data = {'s', 'e', 's', 's', 'i', 'o', 'n', 0, 1, 2, 3};
  // Read after GetIdentities, so the calls collected below are the sign requests alone.
  int since = lastSeq();
  for (const auto& pk : identities->PrincipalKeys) {
    if (pk.PublicKey->Type() == "ssh-ed25519") continue;  // verified by the agent tests with ssh
    // "ssh-rsa" names the key, not the wanted signature, so RSA asks for rsa-sha2-256. For ECDSA
    // the key type and the signature type are the same name.
    std::string type = pk.PublicKey->Type() == "ssh-rsa" ? "rsa-sha2-256" : pk.PublicKey->Type();
    SCOPED_TRACE(pk.ID);
    auto blob = ca_->SignWithPrincipalKey(pk.ID, pk.GroupID, *pk.PublicKey, type, data, agent_auth_.get());
    ASSERT_TRUE(blob) << blob.error().Message();
    verifySshSignature(*pk.PublicKey, type, data, *blob);
  }
  // The group identifier travels as unpadded URL-safe Base64 in the path.
  auto calls = server_->Calls(since);
  ASSERT_TRUE(calls);
  std::vector<std::string> paths;
  for (const auto& c : *calls) paths.push_back(c["raw_path"].get<std::string>() + "?" + c["query"].get<std::string>());
  // Two paths for three keys, since Ed25519 was skipped. "grp/ops" is 7 bytes and encodes to
  // Z3JwL29wcw with its "==" padding dropped; sent as it is, its slash would split the path
  // segment.
  EXPECT_EQ(paths, (std::vector<std::string>{"/authorizer/api/v1/principals/Z3JwLXNoYXJlZA/sign?key_id=pk-rsa",
                                             "/authorizer/api/v1/principals/Z3JwL29wcw/sign?key_id=pk-ecdsa"}));
}

TEST_F(CaClientTest, RefusalsAndMalformedAnswers) {
  // Logged out: the authorizer fails and nothing is sent.
  int before = identitiesRequests();
  // Must run before loginAlice(), while the authorizer still has no token to offer.
  auto no_token = ca_->GetIdentities(5, agent_auth_.get(), ephemeral(), "", "", "", "", "");
  ASSERT_FALSE(no_token);
  EXPECT_TRUE(no_token.error().Is(ErrNoAccessToken()));
  EXPECT_EQ(identitiesRequests(), before);
  int since = lastSeq();
  EXPECT_FALSE(ca_->SignWithPrincipalKey("pk-rsa", "grp-shared", ephemeral(), "ssh-rsa", {}, agent_auth_.get()));
  EXPECT_TRUE(server_->Calls(since)->empty());

  loginAlice();
  struct Case {
    const char* name;
    json fault;
    // The first three cases show the fallback order for a refused request: code and message, then
    // the code alone, then the HTTP status line when the body has neither.
    std::string error;  // empty: any
  } cases[] = {
      {"code and message", {{"status", 403}, {"json", {{"error_code", "E1"}, {"error_message", "no way"}}}}, "E1: no way"},
      {"code only", {{"status", 403}, {"json", {{"error_code", "E1"}}}}, "E1"},
      {"neither", {{"status", 403}, {"body", "<html/>"}, {"content_type", "text/html"}}, "403 Forbidden"},
      {"unknown type", {{"json", {{"certificates", {{{"type", "PGP"}}}}}}}, "Unknown certificate type: PGP"},
      {"padded key", {{"json", {{"principal_keys", {{{"id", "k"}, {"public_key", "AAAAB3NzaC1yc2E="}}}}}}}, ""},
      {"wrong type", {{"json", {{"principal_keys", {{{"id", 7}}}}}}}, ""},
      {"not json", {{"body", "{"}, {"content_type", "application/json"}}, ""},
      {"truncated", {{"json", {{"certificates", json::array()}}}, {"truncate", true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["path"] = "/authorizer/api/v1/ca/authorize";
    // One use per fault, so each is consumed by its own call and can't affect the next case.
    fault["times"] = 1;
    ASSERT_TRUE(server_->AddFault(fault));
    auto identities = ca_->GetIdentities(5, agent_auth_.get(), ephemeral(), "", "", "", "", "");
    ASSERT_FALSE(identities);
    if (!c.error.empty()) {
      EXPECT_EQ(identities.error().Message(), c.error);
    }
  }

  // An empty signature field counts as no signature at all. The wildcard covers the encoded group
  // id in the path.
  ASSERT_TRUE(server_->AddFault({{"path", "/authorizer/api/v1/principals/*"}, {"times", 1},
                                 {"json", {{"signature", ""}}}}));
  auto no_signature = ca_->SignWithPrincipalKey("pk-rsa", "grp-shared", ephemeral(), "ssh-rsa", {}, agent_auth_.get());
  ASSERT_FALSE(no_signature);
  EXPECT_EQ(no_signature.error().Message(), "CA didn't return signature");

  // Unlike the logged-out case, the client still holds a token here, so the request is sent and
  // the refusal comes from the server.
  ASSERT_TRUE(server_->RevokeTokens("alice"));
  auto revoked = ca_->GetIdentities(5, agent_auth_.get(), ephemeral(), "", "", "", "", "");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Message(), "UNAUTHORIZED: Invalid access token");
}

TEST_F(CaClientTest, GatewayPasswordAndSsoAuthorizersAreAccepted) {
  auto scenario = server_->Scenario();
  ASSERT_TRUE(scenario);
  std::string secret = (*scenario)["signers"]["kovra-gateway-test"];
  // The secret is read from the server's scenario so that both sides sign with the same value. No
  // login is needed, as these authorizers bring their own credentials.
  auto gateway = NewGatewayAuthorizer("kovra-gateway-test", secret, "alice", "ldap", "src-1", "root", "web01");
  ASSERT_TRUE(gateway) << gateway.error().Message();
  auto identities = ca_->GetIdentities(5, gateway->get(), ephemeral(), "", "", "", "", "");
  ASSERT_TRUE(identities) << identities.error().Message();
  EXPECT_EQ(lastIdentitiesRequest()["auth"], "gateway");
  // The call names no user, so "root" can only come from the authorizer.
  EXPECT_EQ(lastIdentitiesRequest()["principals"], json({"root"}));

  auto forged = NewGatewayAuthorizer("kovra-gateway-test", "d3Jvbmcgc2VjcmV0", "alice", "", "", "root", "");
  // Creating the authorizer succeeds even with the wrong secret; the mismatch shows only when the
  // server checks the signature.
  ASSERT_TRUE(forged);
  EXPECT_EQ(ca_->GetIdentities(5, forged->get(), ephemeral(), "", "", "", "", "").error().Message(),
            "UNAUTHORIZED: Invalid signature");

  PasswordAuthorizer password("alice", "alice-test-password");
  ASSERT_TRUE(ca_->GetIdentities(5, &password, ephemeral(), "", "", "", "", ""));
  EXPECT_EQ(lastIdentitiesRequest()["auth"], "password");

  ASSERT_TRUE(server_->PatchScenario({{"sso_tokens", {{"sso-token-1", "alice"}}}}));
  const std::string program = kovra::testing::FakeProgram(server_->TempDir(), "print-config");
  const std::string config = server_->TempDir() + "/sso.conf";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the SSO authorizer needs it.
  std::ofstream(config, std::ios::binary) << "sso-token-1\n";
  SsoAgentAuthorizer sso(program + ";" + config);
  auto via_sso = ca_->GetIdentities(5, &sso, ephemeral(), "", "", "", "", "");
  EXPECT_TRUE(via_sso) << via_sso.error().Message();
  EXPECT_EQ(lastIdentitiesRequest()["auth"], "sso");
  // Clears the token mapping again, because later tests use the same server.
  ASSERT_TRUE(server_->PatchScenario({{"sso_tokens", json::object()}}));
}

TEST_F(CaClientTest, OAuthRestAndCaShareOneConnection) {
  auto handshakes = [] {
    auto state = server_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["tls_handshakes"]["main"].get<int>() : -1;
  };
  // The server's counter is cumulative, so only the difference from this value counts.
  int before = handshakes();
  // A client of its own instead of the fixture's, so no connection opened earlier can be reused
  // and the expected count is exactly 1.
  auto https = newHttpsClient();
  auto oauth = newOAuthClient(https);
  agent::clients::AgentRestClient rest(https, oauth);
  // Passing the HTTP client is what makes the CA calls share the pool. Without it Client::New
  // would make its own, and its first call would need a second handshake.
  auto ca = Client::New(https->GetBaseURL() + "/api/authorizer/v1", https->HttpsClient());
  ASSERT_TRUE(ca);
  AgentAuthorizer auth(oauth);

  ASSERT_TRUE(oauth->Login("alice", "alice-test-password"));  // authorize, login, token
  ASSERT_TRUE(rest.GetServerVersion());
  ASSERT_TRUE(rest.GetLoginStatus());
  ASSERT_TRUE(rest.GetRoles(0, -1));
  auto identities = (*ca)->GetIdentities(5, &auth, ephemeral(), "", "", "", "", "");
  ASSERT_TRUE(identities);
  const auto& pk = identities->PrincipalKeys.at(0);
  ASSERT_TRUE((*ca)->SignWithPrincipalKey(pk.ID, pk.GroupID, *pk.PublicKey, "rsa-sha2-256",
                                          std::vector<uint8_t>{1, 2, 3}, &auth));
  ASSERT_TRUE(rest.GetAWSRoles(0, -1));
  ASSERT_TRUE(oauth->Logout());
  // Covers everything from login to logout, so a single call that opened another connection would
  // raise the difference to 2.
  EXPECT_EQ(handshakes() - before, 1);
}

}  // namespace
}  // namespace kovra::authorizer

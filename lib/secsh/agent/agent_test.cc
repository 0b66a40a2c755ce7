// The agent core with small fakes for the CA, the role and host stores and
// the token provider: the reply each request gets, and the state it leaves.
#include "secsh/agent/agent.h"

#include <gtest/gtest.h>

#include <functional>

#include "authorizer/errors.h"
#include "secsh/agent/messages.h"
#include "secsh/agent/ssh_proxy_key.h"

namespace kovra::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// A token provider in memory that walks through the login states. The password "pw" logs a user in
// at once, except user "mfa", for whom it parks a challenge that only the response "42" completes.
// The tests read its flags to see which provider a request reached.
class FakeProvider final : public authorizer::TokenProvider {
 public:
  // Gates both GetBearerToken and Status, so one flag decides whether the agent's login check and
  // the fake CA see a live session.
  bool logged_in = false;
  bool challenge_pending = false;
  int logouts = 0;
  std::string last_password;

  Result<std::string> GetBearerToken() override {
    if (!logged_in) return Fail(authorizer::ErrNoAccessToken());
    return std::string("token");
  }
  kovra::Status Login(std::string_view user, std::string_view password) override {
    last_password = std::string(password);
    // The password is checked before the user name, so "mfa" with a wrong password gets the plain
    // failure and leaves no challenge pending.
    if (password != "pw") return Fail("Login failed: OAUTH error");
    if (user == "mfa") {
      challenge_pending = true;
      return Fail(authorizer::ErrChallengeResponseRequired());
    }
    logged_in = true;
    return {};
  }
  Result<authorizer::LoginChallengeInfo> LoginChallenge() override {
    // Reading the challenge does not consume it: the agent can fetch the same prompt again after a
    // wrong response.
    if (!challenge_pending) return Fail("No challenge");
    return authorizer::LoginChallengeInfo{"Multi-factor", "Code: ", true};
  }
  kovra::Status LoginChallengeResponse(std::string_view response) override {
    // A wrong response gives the same error as the first login step and leaves challenge_pending
    // set, which is what makes a second try possible.
    if (response != "42") return Fail(authorizer::ErrChallengeResponseRequired());
    challenge_pending = false;
    logged_in = true;
    return {};
  }
  kovra::Status Logout() override {
    ++logouts;
    logged_in = false;
    return {};
  }
  kovra::Status Status() override {
    if (!logged_in) return Fail(authorizer::ErrNoAccessToken());
    return {};
  }
};

// A CA that records what the agent asked for and answers with preset principal keys. It refuses in
// two ways: by the refuse flag, or when login_check finds no session behind the authorizer it was
// handed.
class FakeCa final : public CaService {
 public:
  std::vector<CaIdentities::PrincipalKey> principal_keys;
  // Read by GetIdentities only; signing is refused through login_check alone.
  bool refuse = false;
  int identities_calls = 0;
  std::string last_role_id, last_host_id, last_service;
  std::string last_sign_type;
  // The agent's own login check, as the server would refuse a stale session.
  std::function<Status(const authorizer::Authorizer*)> login_check = [](const authorizer::Authorizer*) {
    // Accepts everyone until SetUp puts the agent's own check in its place.
    return Status{};
  };

  std::string Describe() const override { return "https://ca"; }
  Result<CaIdentities> GetIdentities(uint32_t, const authorizer::Authorizer* auth, const secsh::PublicKey&,
                                     const std::string& host_id, const std::string&, const std::string&,
                                     const std::string& service, const std::string& role_id) override {
    // The arguments are recorded before the refusal below, so a refused call updates them too.
    ++identities_calls;
    last_role_id = role_id;
    last_host_id = host_id;
    last_service = service;
    if (refuse || !login_check(auth)) return Fail("403 Forbidden");
    CaIdentities out;
    // The certificates stay empty, so an identities reply built from this answer holds just the
    // principal keys and the ephemeral key.
    out.principal_keys = principal_keys;
    return out;
  }
  Result<Bytes> SignWithPrincipalKey(const std::string&, const std::string&, const secsh::PublicKey&,
                                     const std::string& type, std::span<const uint8_t>,
                                     const authorizer::Authorizer* auth) override {
    last_sign_type = type;
    if (!login_check(auth)) return Fail("403 Forbidden");
    secsh::Writer w;
    // An SSH signature blob is the algorithm name followed by the raw signature. The name here is
    // deliberately not a real one: the identities test expects the client to see the requested
    // type in its place, with "RAW" carried over.
    secsh::EncodeData(w, std::string_view("ignored"));
    secsh::EncodeData(w, std::string_view("RAW"));
    return w.Take();
  }
};

class FakeDirectory final : public DirectoryService {
 public:
  // "dev" appears twice under different ids, so a test can tell matching by name from matching by
  // id.
  std::vector<RoleInfo> roles{{"r1", "dev", ""}, {"r2", "ops", ""}, {"r3", "dev", ""}};
  std::vector<RoleInfo> aws_roles{{"a1", "prod", "Production"}};
  bool aws_fails = false;

  std::string GetBaseURL() const override { return "https://kovra.test"; }
  // The wording matters: IsUnknownAuthorityError looks for "unknown authority" in it, and the
  // status reply then shows its own text instead of this one.
  Result<std::string> GetServerVersion() override { return Fail("x509: certificate signed by unknown authority"); }
  // Fails whatever the token provider's state is, so the status reply shows this text even after a
  // successful login.
  Result<std::string> GetLoginStatus() override { return Fail("logged out"); }
  bool IsUnknownAuthorityError(const Error& err) const override {
    return err.Message().find("unknown authority") != std::string::npos;
  }
  Result<std::vector<RoleInfo>> GetRoles(int32_t, int32_t) override { return roles; }
  Result<std::optional<RoleInfo>> SelectRole(const std::string& name) override {
    for (const auto& r : roles) {
      // The first match wins: "dev" selects r1, never r3.
      if (r.name == name) return std::optional<RoleInfo>(r);
    }
    return std::optional<RoleInfo>();
  }
  Result<std::vector<HostInfo>> GetTargets(int32_t, int32_t, const std::string&) override {
    return std::vector<HostInfo>{{"web01", {{"h1", "web01", "alice", {"dev"}}, {"h1", "web01", "root", {"ops"}}}}};
  }
  Result<std::optional<TargetInfo>> SelectSSHTarget(const std::string& name) override {
    if (name == "root@web01") return std::optional<TargetInfo>(TargetInfo{"h1", "web01", "root", {"ops"}});
    return std::optional<TargetInfo>();
  }
  Result<std::vector<RoleInfo>> GetAWSRoles(int32_t, int32_t) override {
    if (aws_fails) return Fail("http status 500");
    return aws_roles;
  }
  Result<std::optional<RoleInfo>> SelectAWSRole(const std::string& name) override {
    if (name == "prod") return std::optional<RoleInfo>(aws_roles[0]);
    return std::optional<RoleInfo>();
  }
};

// Builds a request from the type byte and fields that are already encoded. There is no frame
// length in front, because ProcessMessage takes a reader at the type byte; reply frames do carry
// one.
Bytes request(uint8_t type, std::initializer_list<Bytes> fields = {}) {
  Bytes out{type};
  for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
  return out;
}
// Encodes an SSH string, a four-byte big-endian length and then the bytes: "ops" becomes 00 00 00
// 03 6f 70 73.
Bytes str(std::string_view s) {
  secsh::Writer w;
  secsh::EncodeData(w, s);
  return w.Take();
}
Bytes str(const Bytes& b) {
  secsh::Writer w;
  secsh::EncodeData(w, b);
  return w.Take();
}
Bytes u32(uint32_t v) {
  secsh::Writer w;
  w.WriteU32(v);
  return w.Take();
}

// Wires one agent to the fakes and plays one client connection, ctx_, against it. Requests go
// through process or replyTo with the authorizer in auth_, so a test changes who is calling by
// assigning auth_.
class AgentCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument is the comment that the identities reply shows beside the key.
    auto key = secsh::GenerateRsaKey(1024, "eph", "Agent-1", "Kovra SSH ephemeral key");
    ASSERT_TRUE(key);
    key_ = *key;
    auto pk = secsh::GenerateRsaKey(1024, "pk", "grp", "principal");
    ASSERT_TRUE(pk);
    // Only the public half is kept. The agent has no private key to match it, so a signature with
    // this key has to come from the CA.
    principal_pub_ = (*pk)->GetPublicKey();
    ca_->principal_keys = {{"pk", "grp", principal_pub_}};
    Agent::Options o;
    o.ApiClient = ca_;
    o.Key = key_;
    o.RestClient = directory_;
    o.TokenProvider = provider_;
    o.Version = "31.0";
    o.ConfigFileName = "/cfg.json";
    o.LoginError = [this](const Error& e) { login_errors_.push_back(e.Message()); };
    o.LogoutNotify = [this] { ++logout_notices_; };
    o.SignerId = "gw";
    o.SecretBase64 = "not base64!";
    // Not valid Base64, for the gateway identities test; the other tests do not touch it.
    agent_ = Agent::New(std::move(o));
    // Captures a raw pointer because the agent owns the CA through its options, and a shared_ptr
    // here would close a cycle that keeps both alive. The check must therefore not run once this
    // agent is gone.
    ca_->login_check = [agent = agent_.get()](const authorizer::Authorizer* auth) {
      return agent->CheckAuthorizerLoginStatus(auth);
    };
    ctx_.AddPrivateKey(key_);
  }

  // Returns the raw result, for tests that expect a request not to decode. Without a ctx it uses
  // ctx_, so keys filed by one request are still there for the next.
  Result<Bytes> process(const Bytes& request, Context* ctx = nullptr) {
    secsh::Reader r{secsh::ByteView(request)};
    return agent_->ProcessMessage(r, ctx ? *ctx : ctx_, auth_);
  }
  // For requests that must decode: an error fails the test with its text and yields empty bytes,
  // so callers that index into the reply check its size first.
  Bytes replyTo(const Bytes& request, Context* ctx = nullptr) {
    auto reply = process(request, ctx);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : Bytes{};
  }
  // An ASSERT in a helper leaves only the helper, so a test continues after a failed login here,
  // though it is marked as failed.
  void login() { ASSERT_EQ(replyTo(request(126, {str("alice"), str("pw")})), SuccessReply{""}.Encode()); }
  Bytes keyBlob(const secsh::PublicKey& key) { return *key.Serialize(); }

  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  // Must stay declared after provider_: members are initialized in declaration order, and this one
  // takes the provider.
  std::shared_ptr<const authorizer::Authorizer> auth_ = std::make_shared<authorizer::AgentAuthorizer>(provider_);
  std::shared_ptr<FakeCa> ca_ = std::make_shared<FakeCa>();
  std::shared_ptr<FakeDirectory> directory_ = std::make_shared<FakeDirectory>();
  std::shared_ptr<const secsh::PrivateKey> key_;
  secsh::PublicKeyPtr principal_pub_;
  std::shared_ptr<Agent> agent_;
  Context ctx_;
  std::vector<std::string> login_errors_;
  int logout_notices_ = 0;
};

TEST_F(AgentCore, SignFlagsChooseTheRsaVariant) {
  const Bytes blob = keyBlob(*key_->GetPublicKey());
  const Bytes data{1, 2, 3};
  // Bit 2 asks for SHA-256 and bit 4 for SHA-512, with SHA-1 when neither is set. With both set
  // (6) SHA-512 wins. 0xf3 is 1111 0011 in binary: bit 2 is set and bit 4 clear, so it gives
  // SHA-256 and the remaining bits are ignored.
  struct Case {
    uint32_t flags;
    std::string name;
    crypto::DigestAlgorithm digest;
  } cases[] = {{0, "ssh-rsa", crypto::DigestAlgorithm::kSha1},
               {2, "rsa-sha2-256", crypto::DigestAlgorithm::kSha256},
               {4, "rsa-sha2-512", crypto::DigestAlgorithm::kSha512},
               {6, "rsa-sha2-512", crypto::DigestAlgorithm::kSha512},
               {0xf3, "rsa-sha2-256", crypto::DigestAlgorithm::kSha256}};
  const auto native = key_->GetPublicKey()->Native();
  ASSERT_TRUE(native);
  const auto rsa = std::get<crypto::RsaPublicKey>(*native);
  for (const auto& c : cases) {
    Bytes reply = replyTo(request(13, {str(blob), str(data), u32(c.flags)}));
    ASSERT_GT(reply.size(), 5u);
    ASSERT_EQ(reply[4], SSH2_AGENT_SIGN_RESPONSE) << c.flags;
    // Skips the four-byte frame length and the type byte. What follows is one string that wraps
    // the whole signature blob, hence the sub-reader.
    secsh::Reader r{secsh::ByteView(reply).subspan(5)};
    auto sig = r.ReadSubReader();
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig->ReadText(), c.name);
    auto raw = sig->ReadString();
    ASSERT_TRUE(raw);
    // Verifying with the expected digest shows that the signature was really made with that hash,
    // not just labelled with its name.
    EXPECT_TRUE(rsa.Verify(c.digest, data, *raw)) << c.flags;
  }
}

TEST_F(AgentCore, IdentitiesLoggedOutAndIn) {
  // Logged out: the handler is called once, and not even the ephemeral key is listed.
  EXPECT_EQ(replyTo(request(11)), IdentitiesAnswer{}.Encode());
  EXPECT_EQ(login_errors_, std::vector<std::string>{"No access token available"});

  login();
  ASSERT_EQ(replyTo(request(138, {str("ops")})), SuccessReply{"ops"}.Encode());
  ASSERT_EQ(replyTo(request(141, {str("root@web01")})), SuccessReply{"root@web01"}.Encode());
  Bytes reply = replyTo(request(11));
  secsh::Reader r{secsh::ByteView(reply).subspan(5)};
  // Two entries, the CA's principal key first and the ephemeral key after it; the reads below
  // depend on that order.
  ASSERT_EQ(*r.ReadU32(), 2u);
  EXPECT_EQ(*r.ReadString(), keyBlob(*principal_pub_));
  EXPECT_EQ(*r.ReadText(), "principal");
  EXPECT_EQ(*r.ReadString(), keyBlob(*key_->GetPublicKey()));
  EXPECT_EQ(*r.ReadText(), "Kovra SSH ephemeral key");
  // The selected names reached the CA as ids: "ops" as r2 and "root@web01" as host h1.
  EXPECT_EQ(ca_->last_role_id, "r2");
  EXPECT_EQ(ca_->last_host_id, "h1");
  EXPECT_EQ(ca_->last_service, "SSH");
  // Still the one error from the logged-out request, as a successful listing reports none.
  EXPECT_EQ(login_errors_.size(), 1u);

  // The principal key now signs through the CA, on this connection only.
  const Bytes sign = request(13, {str(keyBlob(*principal_pub_)), str(Bytes{9}), u32(4)});
  Bytes signed_reply = replyTo(sign);
  secsh::Reader sr{secsh::ByteView(signed_reply).subspan(5)};
  auto sig = sr.ReadSubReader();
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig->ReadText(), "rsa-sha2-512");
  EXPECT_EQ(*sig->ReadText(), "RAW");
  EXPECT_EQ(ca_->last_sign_type, "rsa-sha2-512");
  // This connection holds just the ephemeral key. The listing filed the principal key in ctx_, so
  // the same sign request finds no key here.
  Context other;
  other.AddPrivateKey(key_);
  EXPECT_EQ(replyTo(sign, &other), FailureReply{""}.Encode());

  // A CA refusal: no entries at all.
  ca_->refuse = true;
  // The ephemeral key is withheld as well, so the client sees the same answer as when logged out.
  EXPECT_EQ(replyTo(request(11)), IdentitiesAnswer{}.Encode());

  // After logout a principal key filed earlier cannot sign: the CA refuses,
  // the handler is told, the client gets the bare failure.
  ASSERT_EQ(replyTo(request(127)), SuccessReply{""}.Encode());
  // The refuse flag is still set but does not act on signing; the refusal comes from login_check,
  // which finds the provider logged out.
  EXPECT_EQ(replyTo(sign), FailureReply{""}.Encode());
  EXPECT_EQ(login_errors_.back(), "No access token available");
}

TEST_F(AgentCore, GatewayIdentitiesWithBadSecretIsADecodeError) {
  auto reply = process(request(124, {str("u"), str("src"), str("id"), str("root"), str("web01")}));
  EXPECT_FALSE(reply);
  // The request ends after two strings, so the reader runs out of input while decoding.
  auto cut = process(request(124, {str("u"), str("src")}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "EOF");
}

TEST_F(AgentCore, LoginChallengeAndLogout) {
  // A failed login shows the provider's text; the password is never kept.
  EXPECT_EQ(replyTo(request(126, {str("alice"), str("bad")})), FailureReply{"Login failed: OAUTH error"}.Encode());
  // The provider's "challenge required" error is not sent as a failure: the agent fetches the
  // challenge and replies with its prompt. No session authorizer exists until the response is
  // accepted.
  EXPECT_EQ(replyTo(request(126, {str("mfa"), str("pw")})), (LoginChallengeRequest{"Multi-factor", "Code: ", true}.Encode()));
  EXPECT_FALSE(agent_->GetAuthorizer());
  EXPECT_EQ(replyTo(request(135, {str("wrong")})), (LoginChallengeRequest{"Multi-factor", "Code: ", true}.Encode()));
  EXPECT_EQ(replyTo(request(135, {str("42")})), SuccessReply{""}.Encode());
  EXPECT_TRUE(agent_->GetAuthorizer());
  // Compared as a difference, so notices sent earlier in the test do not count.
  const int notices = logout_notices_;
  EXPECT_EQ(replyTo(request(127)), SuccessReply{""}.Encode());
  EXPECT_EQ(logout_notices_, notices + 1);
  EXPECT_FALSE(agent_->GetAuthorizer());
}

TEST_F(AgentCore, LoginNeedsAnAgentAuthorizer) {
  // No authorizer and one of the wrong kind are told apart by their texts; neither gets as far as
  // the provider.
  auth_ = nullptr;
  EXPECT_EQ(replyTo(request(126, {str("a"), str("pw")})), FailureReply{"Agent authentication method missing"}.Encode());
  EXPECT_EQ(replyTo(request(127)), FailureReply{"Agent authentication method missing"}.Encode());
  auth_ = std::make_shared<authorizer::PasswordAuthorizer>("u", "p");
  EXPECT_EQ(replyTo(request(126, {str("a"), str("pw")})), FailureReply{"Invalid agent authentication method"}.Encode());
  EXPECT_EQ(replyTo(request(127)), FailureReply{"Invalid agent authentication method"}.Encode());

  // The session's provider is the agent's own, whatever the authorizer draws
  // on; an agent built without one has no session to log in to.
  auto other = std::make_shared<FakeProvider>();
  auth_ = std::make_shared<authorizer::AgentAuthorizer>(other);
  login();
  EXPECT_TRUE(provider_->logged_in);
  EXPECT_FALSE(other->logged_in);
  // Everything but the provider is copied, and auth_ is still an AgentAuthorizer, so the failure
  // below can only come from the missing provider.
  Agent::Options o = agent_->options();
  o.TokenProvider = nullptr;
  agent_ = Agent::New(std::move(o));
  EXPECT_EQ(replyTo(request(126, {str("a"), str("pw")})), FailureReply{"Invalid agent authentication method"}.Encode());
}

TEST_F(AgentCore, ListingsAndSelections) {
  // Offset 0 and a limit whose bits are those of -1 in the int32_t that GetRoles takes; the fake
  // ignores both.
  const Bytes all = request(136, {u32(0), u32(0xffffffff)});
  EXPECT_EQ(replyTo(all), FailureReply{"Not logged in"}.Encode());
  EXPECT_EQ(replyTo(request(138, {str("")})), SuccessReply{""}.Encode());  // clearing needs no login
  login();
  // Two roles share the selected role's name: both flagged.
  ASSERT_EQ(replyTo(request(138, {str("dev")})), SuccessReply{"dev"}.Encode());
  // The flag is set by comparing names, so r3 is flagged although r1 is the role selected.
  std::vector<FlaggedName> roles{{"dev", true}, {"ops", false}, {"dev", true}};
  EXPECT_EQ(replyTo(all), RolesResponse{roles}.Encode());
  EXPECT_EQ(replyTo(request(138, {str("nope")})), FailureReply{"Unknown role"}.Encode());
  EXPECT_EQ(replyTo(request(141, {str("nope@x")})), FailureReply{"Unknown target"}.Encode());
  ASSERT_EQ(replyTo(request(141, {str("root@web01")})), SuccessReply{"root@web01"}.Encode());
  std::vector<TargetHostEntry> hosts{{"web01", {{"alice@web01", false, {"dev"}}, {"root@web01", true, {"ops"}}}}};
  EXPECT_EQ(replyTo(request(139, {u32(0), u32(10)})), TargetsResponse{hosts}.Encode());

  // AWS roles: the selection is a new record each time; failures are "Operation failed".
  ASSERT_EQ(replyTo(request(144, {str("prod")})), SuccessReply{"prod"}.Encode());
  // Holding the first record keeps its address in use, so the pointer comparison below cannot pass
  // or fail by reuse of freed memory.
  auto first = agent_->GetSelectedAWSRole();
  ASSERT_EQ(replyTo(request(144, {str("prod")})), SuccessReply{"prod"}.Encode());
  EXPECT_NE(first, agent_->GetSelectedAWSRole());
  // An AWS role is listed as its name and description joined by "|".
  std::vector<FlaggedName> aws{{"prod|Production", true}};
  EXPECT_EQ(replyTo(request(145, {u32(0), u32(10)})), AwsRolesResponse{aws}.Encode());
  directory_->aws_fails = true;
  EXPECT_EQ(replyTo(request(145, {u32(0), u32(10)})), FailureReply{"Operation failed"}.Encode());
  // Two bytes cannot hold a string's four-byte length. For this request type a decoding failure is
  // answered with a failure frame, where the cut gateway request returns an error.
  EXPECT_EQ(replyTo(request(144, {Bytes{0, 0}})), FailureReply{"Operation failed"}.Encode());

  // A new login clears every selection.
  login();
  EXPECT_FALSE(agent_->GetSelectedRole());
  EXPECT_FALSE(agent_->GetSelectedTarget());
  EXPECT_FALSE(agent_->GetSelectedAWSRole());
}

TEST_F(AgentCore, StatusAndUnknownTypes) {
  login();
  ASSERT_EQ(replyTo(request(138, {str("ops")})), SuccessReply{"ops"}.Encode());
  ASSERT_EQ(replyTo(request(144, {str("prod")})), SuccessReply{"prod"}.Encode());
  // The login status and server version are both errors from the directory, shown as text in their
  // fields, so the status reply succeeds even when the server cannot be reached. Fields not named
  // here keep their defaults.
  EXPECT_EQ(replyTo(request(142)), (StatusResponse{{.AgentVersion = "31.0",
                                                .ConfigFileName = "/cfg.json",
                                                .LoginStatus = "logged out",
                                                .Server = "https://kovra.test",
                                                .ServerVersion = "(failed to verify server certificate)",
                                                .SelectedRole = "ops"}}.Encode()));
  // An unknown type still gets a reply frame, so the connection can go on. The empty request below
  // has no type byte at all and is an error instead.
  EXPECT_EQ(replyTo(request(17)), FailureReply{"Unknown message type 17"}.Encode());
  EXPECT_EQ(replyTo(request(192)), FailureReply{"Unknown message type 192"}.Encode());
  Bytes empty;
  EXPECT_FALSE(process(empty));
}

}  // namespace
}  // namespace kovra::agent

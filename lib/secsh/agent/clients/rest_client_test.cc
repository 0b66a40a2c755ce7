/*
 * Runs AgentRestClient against a test server whose data, called the scenario, can be patched and
 * whose answers can be replaced by injected faults. A typical test logs alice in, calls the
 * client, then compares either the result or the requests the server recorded. Recorded calls are
 * picked by path and by a sequence number taken with lastSeq() just before the step under test.
 * Several tests also call the client before loginAlice(), so the place of the login within a test
 * matters. Tests that replace the scenario's hosts hold a HostsGuard, because the server outlives
 * a single test.
 */
#include "secsh/agent/clients/rest_client.h"

#include <gtest/gtest.h>

#include "authorizer/errors.h"
#include "tests/support/server_clients_fixture.h"

namespace kovra::agent::clients {
namespace {

using nlohmann::json;

// Keeps the order of the roles, so the comparisons below check the order as well as the names.
std::vector<std::string> namesOf(const std::vector<Role>& roles) {
  std::vector<std::string> out;
  for (const auto& r : roles) out.push_back(r.Name);
  return out;
}

std::vector<std::string> targetsOf(const std::vector<TargetHost>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    out.push_back(h.HostID + "/" + h.Name + ":");
    for (const auto& t : h.TargetServices) {
      std::string roles;
      for (const auto& r : t.Roles) roles += (roles.empty() ? "" : ",") + r;
      out.back() += " " + t.Name() + "[" + roles + "]";
    }
  }
  return out;
}

class RestClientTest : public testing_support::ServerClientsTest {
 protected:
  void SetUp() override {
    // The base class has to run first: https_ and oauth_ come from it, and rest_ shares both,
    // which is how a login made through the fixture reaches the client.
    ServerClientsTest::SetUp();
    rest_ = std::make_shared<AgentRestClient>(https_, oauth_);
  }

  // Puts the scenario's "hosts" and "generated_hosts" back when the test ends.
  struct HostsGuard {
    // Read when the guard is built, so the guard must be declared before the test patches the
    // scenario. The nested struct uses server_ without a fixture object, which works only for a
    // static member; the same server therefore serves later tests too.
    json saved;
    HostsGuard() {
      auto scenario = server_->Scenario();
      // EXPECT rather than ASSERT here and in the destructor, since a fatal gtest assertion
      // returns from the function and cannot be used in either.
      EXPECT_TRUE(scenario);
      saved = {{"hosts", (*scenario)["hosts"]}, {"generated_hosts", (*scenario)["generated_hosts"]}};
    }
    // Runs also when an ASSERT leaves the test early, so a failed test does not pass its hosts on
    // to the next one.
    ~HostsGuard() { EXPECT_TRUE(server_->PatchScenario(saved)); }
  };

  std::shared_ptr<AgentRestClient> rest_;
};

TEST_F(RestClientTest, LoginStatusAndServerVersion) {
  EXPECT_EQ(rest_->GetLoginStatus().error().Message(), "logged out");
  auto version = rest_->GetServerVersion();
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, "31.0.7");
  loginAlice();
  EXPECT_EQ(*rest_->GetLoginStatus(), "alice");

  // An error page in JSON still names the version; no token is sent.
  int since = lastSeq();
  // With "times" at 1 the fault replaces one answer only. The version is read despite status 503,
  // and "32 maintenance" is cut at the space to "32".
  ASSERT_TRUE(server_->AddFault({{"path", "/auth/api/v1/status"}, {"times", 1}, {"status", 503},
                                 {"json", {{"version", "32 maintenance"}}}}));
  EXPECT_EQ(*rest_->GetServerVersion(), "32");
  EXPECT_FALSE(callsTo("/auth/api/v1/status", since).at(0)["headers"].contains("Authorization"));
  // An answer that is not JSON is refused for its content type, and the error names that type.
  ASSERT_TRUE(server_->AddFault({{"path", "/auth/api/v1/status"}, {"times", 1}, {"body", "<html/>"},
                                 {"content_type", "text/html"}}));
  EXPECT_EQ(rest_->GetServerVersion().error().Message(), "Unexpected response content-type text/html");
}

TEST_F(RestClientTest, RolesArePagedAndSelectedByNameOrPrefix) {
  EXPECT_EQ(rest_->GetRoles(0, -1).error().Message(), "Failed to get roles from server");
  loginAlice();
  struct Page {
    int32_t offset, limit;
    std::vector<std::string> names;
  } pages[] = {
      {0, -1, {"admins", "developers", "developers-readonly"}},
      {0, 0, {}},
      {1, 1, {"developers"}},
      {-3, 2, {"admins", "developers"}},
      {3, -1, {}},
      {7, 5, {}},
  };
  // Three roles are listed in all. Offset -3 counts as 0, so limit 2 gives the first two; offsets
  // 3 and 7, at and past the end, give an empty list and no error.
  for (const auto& p : pages) {
    auto roles = rest_->GetRoles(p.offset, p.limit);
    ASSERT_TRUE(roles);
    EXPECT_EQ(namesOf(*roles), p.names) << p.offset << "," << p.limit;
  }

  // GetRoles above leaves this role out, yet SelectRole finds it: selection searches all of the
  // user's roles, not just those that permit the agent.
  EXPECT_EQ(rest_->SelectRole("auditors")->ID, "role-audit");  // exact name, agent not permitted
  // "developers" is also a prefix of "developers-readonly"; were the exact match not tried first,
  // this would be ambiguous, as "dev" is below.
  EXPECT_EQ(rest_->SelectRole("developers")->ID, "role-dev");  // exact wins over prefix
  EXPECT_EQ(rest_->SelectRole("adm")->ID, "role-admin");
  EXPECT_TRUE(rest_->SelectRole("dev").error().Is(ErrMultipleRolesMatch()));
  EXPECT_TRUE(rest_->SelectRole("zzz").error().Is(ErrUnknownRole()));
}

TEST_F(RestClientTest, TargetsFromHostsAccountsAndRoles) {
  EXPECT_EQ(rest_->GetTargets(0, -1, "SSH", "").error().Message(), "Failed to get user information from server");
  loginAlice();
  auto ssh = rest_->GetTargets(0, -1, "SSH", "");
  ASSERT_TRUE(ssh) << ssh.error().Message();
  // The role names are compared in order, and that order is not the one GetRoles uses, where
  // "admins" comes first. The port shows for db01 because 2222 is not the usual one for SSH.
  EXPECT_EQ(targetsOf(*ssh), (std::vector<std::string>{
                                 "host-web/web01: alice@127.0.0.1[developers,admins] root@127.0.0.1[admins]",
                                 "host-db/db01: postgres@127.0.0.2:2222[developers]"}));
  auto rdp = rest_->GetTargets(0, -1, "RDP", "");
  ASSERT_TRUE(rdp);
  EXPECT_EQ(targetsOf(*rdp), (std::vector<std::string>{"host-win/win01: Administrator@127.0.0.3[admins]"}));
  auto keyword = rest_->GetTargets(0, -1, "SSH", "database");
  ASSERT_TRUE(keyword);
  EXPECT_EQ(keyword->size(), 1u);

  // The port is part of the name a target is selected by, so it has to be given here.
  auto selected = rest_->SelectSSHTarget("postgres@127.0.0.2:2222");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->HostID, "host-db");
  EXPECT_TRUE(rest_->SelectSSHTarget("vault@127.0.0.4").error().Is(ErrUnknownSSHTarget()));
}

TEST_F(RestClientTest, ServicesAndAccountsMultiplyAndIpv6IsBracketed) {
  HostsGuard guard;
  json ssh = {{"shell", true}};
  // Two of the three services are SSH, and two of the five accounts remain: "c" has only
  // role-audit, which does not permit the agent, one account has an empty name, and "d" has no
  // shell. Account "b" stays through role-admin, but without role-audit among its roles.
  ASSERT_TRUE(server_->PatchScenario(
      {{"hosts",
        {{{"id", "h6"},
          {"common_name", "six"},
          {"addresses", {"::1"}},
          {"services", {{{"service", "SSH"}, {"address", "::1"}, {"port", 22}},
                        {{"service", "RDP"}, {"address", "::1"}, {"port", 3389}},
                        {{"service", "SSH"}, {"address", "::1"}, {"port", 2222}}}},
          {"principals", {{{"principal", "a"}, {"roles", {"role-dev"}}, {"ssh", ssh}},
                          {{"principal", "b"}, {"roles", {"role-audit", "role-admin"}}, {"ssh", ssh}},
                          {{"principal", "c"}, {"roles", {"role-audit"}}, {"ssh", ssh}},
                          {{"principal", ""}, {"roles", {"role-dev"}}, {"ssh", ssh}},
                          {{"principal", "d"}, {"roles", {"role-dev"}}, {"ssh", {{"shell", false}}}}}}}}}}));
  loginAlice();
  auto targets = rest_->GetTargets(0, -1, "SSH", "");
  ASSERT_TRUE(targets) << targets.error().Message();
  // Two services times two accounts give four targets, with both accounts of one service before
  // the next service. The IPv6 address is bracketed only when a port follows: "a@::1" for port 22,
  // "a@[::1]:2222" for the other.
  EXPECT_EQ(targetsOf(*targets),
            (std::vector<std::string>{"h6/six: a@::1[developers] b@::1[admins] a@[::1]:2222[developers] "
                                      "b@[::1]:2222[admins]"}));
}

TEST_F(RestClientTest, SelectSSHTargetSearchesTheNextPageAfterAFullOne) {
  HostsGuard guard;
  // More than 1000 hosts, the page size of the search, so that the target wanted below lies on the
  // second page.
  ASSERT_TRUE(server_->PatchScenario({{"generated_hosts", {{"count", 1005}, {"principal", "alice"}}}}));
  loginAlice();
  int since = lastSeq();
  auto found = rest_->SelectSSHTarget("alice@gen01003.test");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->HostID, "gen-01003");
  auto searches = callsTo("/host-store/api/v1/hosts/search", since);
  // Must be an ASSERT, since both entries are indexed next.
  ASSERT_EQ(searches.size(), 2u);
  // A zero offset is left out of the query; the second request starts at 1000, right after the
  // first full page.
  EXPECT_EQ(searches[0]["query"], "filter=accessible&limit=1000");
  EXPECT_EQ(searches[1]["query"], "filter=accessible&limit=1000&offset=1000");
  // The empty keywords are left out of the body as well, which holds only the service.
  EXPECT_EQ(json::parse(searches[0]["body"].get<std::string>()), json({{"service", {"SSH"}}}));
  EXPECT_FALSE(searches[0]["headers"].contains("Content-Type"));
}

// Pages follow the number of hosts the server returned, not the targets
// kept: a first page of hosts that give the user no target still leads on.
TEST_F(RestClientTest, SelectSSHTargetPagesOnTheServersItems) {
  HostsGuard guard;
  json hosts = json::array();
  // Exactly 1000 hosts fill the first page, which puts "late" at offset 1000, the first item of
  // the second.
  for (int i = 0; i < 1000; ++i) {
    // Accessible through a role that does not permit the agent: no target.
    hosts.push_back({{"id", "audit-" + std::to_string(i)},
                     {"common_name", "audit" + std::to_string(i)},
                     {"services", {{{"service", "SSH"}, {"address", "10.9.0.1"}, {"port", 22}}}},
                     {"principals", {{{"principal", "alice"}, {"roles", {"role-audit"}}, {"ssh", {{"shell", true}}}}}}});
  }
  hosts.push_back({{"id", "late"},
                   {"common_name", "late"},
                   {"services", {{{"service", "SSH"}, {"address", "late.test"}, {"port", 22}}}},
                   {"principals", {{{"principal", "alice"}, {"roles", {"role-dev"}}, {"ssh", {{"shell", true}}}}}}});
  // The null removes the generated hosts, which would otherwise shift the page boundary.
  ASSERT_TRUE(server_->PatchScenario({{"hosts", hosts}, {"generated_hosts", nullptr}}));
  loginAlice();
  // The server returns 1000 hosts and none is kept. Ending the search on a short list of targets
  // would stop here, with 0 of 1000, and never reach "late".
  auto first = rest_->GetTargets(0, 1000, "SSH", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->empty());
  auto found = rest_->SelectSSHTarget("alice@late.test");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->HostID, "late");
}

TEST_F(RestClientTest, AwsRolesTokensAndMatching) {
  loginAlice();
  auto roles = rest_->GetAWSRoles(0, -1);
  ASSERT_TRUE(roles);
  // Must be an ASSERT, since the second role is indexed below.
  ASSERT_EQ(roles->size(), 2u);
  EXPECT_EQ((*roles)[1].ID, "aws/prod");
  EXPECT_EQ((*roles)[1].Description, "Production account");
  EXPECT_EQ((*roles)[1].AWSArn, "arn:aws:iam::222222222222:role/prod");
  EXPECT_EQ(rest_->GetAWSRoles(1, -1)->size(), 1u);

  int since = lastSeq();
  auto matched = rest_->GetMatchingAWSRole("prod-account");
  ASSERT_TRUE(matched) << matched.error().Message();
  EXPECT_EQ(matched->ID, "aws/prod");
  // The role id "aws/prod" holds a slash and has to travel as one path segment, hence "%2F" in the
  // raw path. callsTo looks it up by the decoded path. That the call exists at all shows that
  // matching a role also requests a token for it.
  EXPECT_EQ(callsTo("/role-store/api/v1/roles/aws/prod/awstoken", since).at(0)["raw_path"],
            "/role-store/api/v1/roles/aws%2Fprod/awstoken");
  EXPECT_EQ(rest_->GetMatchingAWSRole("dev")->ID, "aws-dev");
  // The empty name is a prefix of both roles, so it is ambiguous rather than unknown.
  EXPECT_TRUE(rest_->GetMatchingAWSRole("").error().Is(ErrMultipleRolesMatch()));
  EXPECT_EQ(rest_->GetMatchingAWSRole("qa").error().Message(),
            "Cannot select AWS role which is not mapped to the user");

  auto token = rest_->GetAWSTemporaryToken("aws-dev");
  ASSERT_TRUE(token);
  // AWS starts the access key ids of temporary credentials with "ASIA"; long-term ones start with
  // "AKIA".
  EXPECT_TRUE(token->AccessKeyID.starts_with("ASIA"));
  EXPECT_FALSE(token->SecretAccessKey.empty());
  EXPECT_EQ(rest_->GetAWSTemporaryToken("nope").error().Message(), "AWS role nope is not linked to the user");
  // The server's own text for "nope" was returned above. This body is HTML and has no message to
  // take, so the error falls back to the status.
  ASSERT_TRUE(server_->AddFault({{"path", "/role-store/api/v1/roles/nope/awstoken"}, {"times", 1}, {"status", 502},
                                 {"body", "<html>bad gateway</html>"}, {"content_type", "text/html"}}));
  EXPECT_EQ(rest_->GetAWSTemporaryToken("nope").error().Message(), "Error: http status 502");
  // A JSON error body without a message still says what happened.
  ASSERT_TRUE(server_->AddFault({{"path", "/role-store/api/v1/roles/nope/awstoken"}, {"times", 1}, {"status", 403},
                                 {"json", {{"error_code", "FORBIDDEN"}}}}));
  EXPECT_EQ(rest_->GetAWSTemporaryToken("nope").error().Message(), "Error: http status 403");
}

TEST_F(RestClientTest, AuthorizedKeysRoundTrip) {
  loginAlice();
  auto none = rest_->GetUserAuthorizedKeys();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  model::AuthorizedKey key;
  key.PublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl test@kovra";
  key.ExpiresIn = 300;
  key.Name = "laptop";
  int since = lastSeq();
  ASSERT_TRUE(rest_->RegisterUserAuthorizedKey(key));
  auto sent = json::parse(callsTo("/role-store/api/v1/users/current/authorizedkeys", since).at(0)["body"].get<std::string>());
  // A new key is sent with an empty id; the id used for deleting it below is read from the
  // server's list.
  EXPECT_EQ(sent["id"], "");
  EXPECT_EQ(sent["source_address"], nullptr);

  auto keys = rest_->GetUserAuthorizedKeys();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Name, "laptop");

  // Registering the same key twice is an error, not a silent success. The text is built as status,
  // code, then the message in quotes.
  EXPECT_EQ(rest_->RegisterUserAuthorizedKey(key).error().Message(),
            "http status 409: ALREADY_EXISTS 'Authorized key already registered'");
  model::AuthorizedKey bad;
  bad.PublicKey = "ssh-ed25519 !!!";
  EXPECT_EQ(rest_->RegisterUserAuthorizedKey(bad).error().Message(),
            "http status 400: public_key: INVALID_PUBLIC_KEY 'malformed public key data'");

  // Parts of the server's error text that are empty leave no separator.
  const struct {
    json body;
    std::string error;
  } bodies[] = {
      {json::object(), "http status 400"},
      {{{"error_code", ""}, {"error_message", "bad key"}}, "http status 400: 'bad key'"},
      {{{"error_code", "INVALID"}}, "http status 400: INVALID"},
      {json::parse(R"({"details": [{"error_code": "INVALID"}, {"error_code": "", "property": "name"}]})"),
       "http status 400: INVALID,name"},
      {json::parse(R"({"details": [{"error_code": "", "error_message": "too long"}]})"), "http status 400: 'too long'"},
  };
  // Entries under "details" are joined with a comma, and one that has only a property shows just
  // that: "INVALID,name". The fault is limited to POST because listing the keys uses the same
  // path.
  for (const auto& b : bodies) {
    ASSERT_TRUE(server_->AddFault({{"path", "/role-store/api/v1/users/current/authorizedkeys"}, {"method", "POST"},
                                   {"times", 1}, {"status", 400}, {"json", b.body}}));
    EXPECT_EQ(rest_->RegisterUserAuthorizedKey(key).error().Message(), b.error) << b.body.dump();
  }

  // The id from the earlier list still holds, as the faults answered in place of the server and
  // registered nothing. The second delete then finds no key and reports 404.
  ASSERT_TRUE(rest_->DeleteUserAuthorizedKey((*keys)[0].ID));
  EXPECT_EQ(rest_->DeleteUserAuthorizedKey((*keys)[0].ID).error().Message(),
            "http status 404: NOT_FOUND 'Authorized key not found'");
  EXPECT_TRUE(rest_->GetUserAuthorizedKeys()->empty());
}

TEST_F(RestClientTest, RefusalsAndMalformedAnswers) {
  // Without a session nothing is sent; the token provider's error is returned.
  int since = lastSeq();
  // The provider's error arrives with its identity kept, so callers can test for it with Is().
  EXPECT_TRUE(rest_->SelectRole("admins").error().Is(authorizer::ErrNoAccessToken()));
  EXPECT_TRUE(callsTo("/role-store/api/v1/users/current", since).empty());

  loginAlice();
  // The tokens are revoked on the server only, so the client still sends its token and meets the
  // refusal as a 401.
  ASSERT_TRUE(server_->RevokeTokens("alice"));
  EXPECT_EQ(rest_->SelectRole("admins").error().Message(), "http status 401");
  EXPECT_EQ(rest_->GetLoginStatus().error().Message(), "logged out");

  // Both objects are replaced: the old rest_ holds its own share of the former token provider, so
  // a new oauth_ alone would not reach it.
  oauth_ = newOAuthClient(https_);
  rest_ = std::make_shared<AgentRestClient>(https_, oauth_);
  loginAlice();
  struct Case {
    const char* name;
    json fault;
    std::string error;  // empty: any
  } cases[] = {
      {"html", {{"body", "<html/>"}, {"content_type", "text/html"}}, "Unexpected response content-type text/html"},
      {"tags as text", {{"json", {{"principal", "alice"}, {"tags", "t"}}}}, ""},
      {"not json", {{"body", "{\"roles\": ["}, {"content_type", "application/json; charset=utf-8"}}, ""},
      {"truncated", {{"json", {{"principal", "alice"}}}, {"truncate", true}}, ""},
      {"roles as object", {{"json", {{"roles", {{"id", "x"}}}}}}, ""},
  };
  // Each fault answers one request. A client that quietly tried again would get the real answer
  // and select "admins", so the failure expected here also shows that the bad answer is reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["path"] = "/role-store/api/v1/users/current";
    fault["times"] = 1;
    ASSERT_TRUE(server_->AddFault(fault));
    auto selected = rest_->SelectRole("admins");
    ASSERT_FALSE(selected);
    // Where no text is given, only the failure counts, and the wording of the parse error stays
    // open.
    if (!c.error.empty()) {
      EXPECT_EQ(selected.error().Message(), c.error);
    }
  }
  // With the faults used up, the same client works again, so a malformed answer leaves nothing
  // behind in it.
  EXPECT_EQ(rest_->SelectRole("admins")->ID, "role-admin");
}

}  // namespace
}  // namespace kovra::agent::clients

/*
 * Drives AgentOAUTHClient against the fixture's scripted server and checks both sides: what the
 * client returns and which requests the server recorded. A test that looks at traffic takes
 * lastSeq() first and then asks callsTo() for the requests after that point, so earlier logins do
 * not count. Server behaviour is changed with PatchScenario and AddFault, and several tests move
 * the client's clock instead of waiting for a token to run out. Where a token has to be valid, the
 * role store is asked to accept it.
 */
#include "secsh/agent/clients/oauth_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/url.hpp>
#include <set>
#include <thread>

#include "authorizer/errors.h"
#include "tests/support/server_clients_fixture.h"

namespace kovra::agent::clients {
namespace {

using authorizer::ErrAccessTokenExpired;
using authorizer::ErrChallengeResponseRequired;
using authorizer::ErrNoAccessToken;
using nlohmann::json;

// Decodes a query string or a form body into a map. The last value wins when a key is repeated.
// Text that does not parse records a test failure and gives an empty map, so the test goes on
// without touching a failed result.
std::map<std::string, std::string> formOf(std::string_view text) {
  std::map<std::string, std::string> out;
  auto params = boost::urls::parse_query(text);
  EXPECT_TRUE(params);
  if (!params) return out;
  for (auto p : *params) out[p.key.decode()] = p.value.decode();
  return out;
}

class OAuthClientTest : public testing_support::ServerClientsTest {
 protected:
  // The browser's part of a browser login: follows the authorize redirect to
  // the login page, which answers with the callback location.
  std::pair<std::string, std::string> browserLogin(const std::string& location) {
    http::HttpRequest page{.method = "GET", .url = server_->BaseUrl() + location};
    // The 302 itself has to be seen. A client that followed it would go on to the callback path
    // and hide the Location that holds the code and the state.
    auto answer = https_->HttpsClientNoRedirect().Do(page);
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, 302);
    const std::string target = answer->Location();
    auto callback = boost::urls::parse_uri_reference(target);
    EXPECT_TRUE(callback);
    if (!callback) return {};
    EXPECT_EQ(callback->path(), "/oauth-callback");
    auto form = formOf(callback->encoded_query());
    return {form["code"], form["state"]};
  }

  // A valid access token opens the role store.
  static int currentUserStatus(const std::shared_ptr<http::AgentHttpsClient>& https, const std::string& token) {
    http::HttpRequest request{.method = "GET", .url = server_->BaseUrl() + "/role-store/api/v1/users/current"};
    request.headers.Set("Authorization", "Bearer " + token);
    auto answer = https->HttpsClient().Do(request);
    // -1 cannot be an HTTP status, so a request that got no answer is not mistaken for a refusal
    // such as 401.
    return answer ? answer->status : -1;
  }

  // Counts the renewals after a point in the call log. The code exchange of a login posts to the
  // same path, so grant_type has to tell the two apart.
  int refreshCalls(int since) {
    int n = 0;
    for (const auto& call : callsTo("/auth/api/v1/oauth/token", since)) {
      if (formOf(call["body"].get<std::string>())["grant_type"] == "refresh_token") ++n;
    }
    return n;
  }
};

// Follows one password login through its three server calls, authorize, login and token exchange,
// and checks the parameters that each one carries.
TEST_F(OAuthClientTest, PasswordLoginSpeaksPkceAndExchangesTheCode) {
  int since = lastSeq();
  loginAlice();
  auto token = oauth_->GetBearerToken();
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->empty());
  EXPECT_TRUE(oauth_->Status());
  EXPECT_FALSE(oauth_->GetRefreshToken().empty());
  EXPECT_EQ(currentUserStatus(https_, *token), 200);

  auto authorize = callsTo("/auth/api/v1/oauth/authorize", since);
  ASSERT_EQ(authorize.size(), 1u);
  auto query = formOf(authorize[0]["query"].get<std::string>());
  EXPECT_EQ(query["client_id"], "kovra-ui");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  // A SHA-256 digest has 32 bytes, and 256 bits at 6 bits per base64url character round up to 43
  // characters without padding.
  EXPECT_EQ(query["code_challenge"].size(), 43u);
  EXPECT_EQ(query["redirect_uri"], "/oauth-callback");
  EXPECT_EQ(query["response_type"], "code");
  // The state is made of 16 random bytes: 128 bits at 6 per character round up to 22.
  EXPECT_EQ(query["state"].size(), 22u);
  EXPECT_EQ(query["user_agent"], "kovra-agent");
  // Indexing the map would insert an empty entry, so count() shows that the parameter is absent
  // and not merely empty.
  EXPECT_EQ(query.count("scope"), 0u);

  auto login = callsTo("/auth/api/v1/login", since);
  ASSERT_EQ(login.size(), 1u);
  auto body = json::parse(login[0]["body"].get<std::string>());
  EXPECT_EQ(body["username"], "alice");
  EXPECT_FALSE(body.contains("challenge_response"));
  EXPECT_EQ(body["webauthn"]["clientExtensionResults"], nullptr);
  EXPECT_EQ(login[0]["headers"]["User-Agent"], "Kovra-SSH-Agent/31.0");

  auto exchange = callsTo("/auth/api/v1/oauth/token", since);
  ASSERT_EQ(exchange.size(), 1u);
  auto form = formOf(exchange[0]["body"].get<std::string>());
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["client_id"], "kovra-ui");
  // The authorize call carried only the challenge. The exchange reveals the verifier it was made
  // from, which lets the server tie the code to the client that asked for it.
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  EXPECT_FALSE(exchange[0]["headers"].contains("Authorization"));  // no secret: no Basic
}

// A wrong password and an unknown user must read the same. The cases share one client, so the
// check after each one also shows that no refusal leaves a token behind.
TEST_F(OAuthClientTest, RefusedLoginsCarryTheServersWords) {
  struct Case {
    std::string user, password, error;
  } cases[] = {
      {"alice", "wrong", "Invalid grant: invalid user name or password"},
      {"nobody", "x", "Invalid grant: invalid user name or password"},
      {"dave", "dave-test-password", "Failed: Login through web UI is required"},
  };
  for (const auto& c : cases) {
    auto login = oauth_->Login(c.user, c.password);
    ASSERT_FALSE(login) << c.user;
    EXPECT_EQ(login.error().Message(), c.error);
    EXPECT_TRUE(oauth_->GetBearerToken().error().Is(ErrNoAccessToken()));
  }
}

// A login that needs a second factor comes back as the error ErrChallengeResponseRequired, and its
// prompt is then read with LoginChallenge. There is no bearer token until an answer is accepted.
TEST_F(OAuthClientTest, ChallengeIsAnsweredAfterAWrongAnswer) {
  auto login = oauth_->Login("bob", "bob-test-password");
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Is(ErrChallengeResponseRequired()));
  auto challenge = oauth_->LoginChallenge();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->instruction, "Multi-factor authentication");
  EXPECT_EQ(challenge->challenge, "Verification code: ");
  EXPECT_FALSE(challenge->echo);
  EXPECT_TRUE(oauth_->GetBearerToken().error().Is(ErrNoAccessToken()));

  auto wrong = oauth_->LoginChallengeResponse("000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Invalid grant: invalid challenge response");
  // The wrong answer uses up the kept challenge but not the login in progress. There is no prompt
  // left to show, yet the next LoginChallengeResponse can still finish the login.
  EXPECT_EQ(oauth_->LoginChallenge().error().Message(), "No challenge");

  auto right = oauth_->LoginChallengeResponse("123456");
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_TRUE(oauth_->Status());
  EXPECT_EQ(oauth_->LoginChallenge().error().Message(), "No challenge");
}

// Carol has to answer two challenges in a row. ErrChallengeResponseRequired after the first answer
// means that it was taken and another prompt is waiting, unlike bob's wrong answer, which gives an
// "Invalid grant" error.
TEST_F(OAuthClientTest, TwoChallengesWithANewLoginTokenEachTime) {
  ASSERT_TRUE(server_->PatchScenario({{"rotate_login_token", true}}));
  int since = lastSeq();
  auto login = oauth_->Login("carol", "carol-test-password");
  ASSERT_FALSE(login);
  ASSERT_TRUE(login.error().Is(ErrChallengeResponseRequired()));
  EXPECT_TRUE(oauth_->LoginChallenge()->echo);
  auto first = oauth_->LoginChallengeResponse("blue");
  ASSERT_FALSE(first);
  ASSERT_TRUE(first.error().Is(ErrChallengeResponseRequired())) << first.error().Message();
  EXPECT_EQ(oauth_->LoginChallenge()->challenge, "PIN: ");
  ASSERT_TRUE(oauth_->LoginChallengeResponse("4242"));
  EXPECT_TRUE(oauth_->Status());

  // Each answer went with the login token of the challenge it answers.
  auto steps = callsTo("/auth/api/v1/login", since);
  ASSERT_EQ(steps.size(), 3u);
  // A set drops duplicates, so three entries from three calls prove that no login token was sent
  // twice: one went with the password, one with "blue" and one with "4242".
  std::set<std::string> tokens;
  for (const auto& step : steps) tokens.insert(json::parse(step["body"].get<std::string>())["token"]);
  EXPECT_EQ(tokens.size(), 3u);
  // steps[0] is the password call, so steps[1] is the answer "blue". It must not repeat the user
  // name or password, because the login token already ties it to the login.
  auto answer = json::parse(steps[1]["body"].get<std::string>());
  EXPECT_FALSE(answer.contains("username"));
  EXPECT_FALSE(answer.contains("password"));
  EXPECT_EQ(answer["challenge_response"], "blue");
}

TEST_F(OAuthClientTest, ChallengeResponseNeedsALoginInProgress) {
  EXPECT_EQ(oauth_->LoginChallengeResponse("x").error().Message(), "Login failed: invalid login state");
  EXPECT_EQ(oauth_->LoginChallenge().error().Message(), "No challenge");
}

TEST_F(OAuthClientTest, BrowserLoginExchangesTheCallbackCode) {
  int since = lastSeq();
  auto location = oauth_->Authorize({"agent", "openid"});
  ASSERT_TRUE(location) << location.error().Message();
  // Searching the undecoded query shows the separator itself: two scopes become one parameter
  // joined by a plus sign. The & marks the end of the value, so an extra scope would fail the
  // check.
  auto query = callsTo("/auth/api/v1/oauth/authorize", since).at(0)["query"].get<std::string>();
  EXPECT_NE(query.find("scope=agent+openid&"), std::string::npos) << query;

  auto [code, state] = browserLogin(*location);
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(oauth_->Token("", state).error().Message(), "authorization code missing");

  // Token forgot the state; a new authorization is needed.
  location = oauth_->Authorize({});
  ASSERT_TRUE(location);
  std::tie(code, state) = browserLogin(*location);
  // The code is a real one and only the state differs, so the refusal comes from the state check.
  // As after the empty code, a new authorization is started before the next exchange.
  EXPECT_EQ(oauth_->Token(code, state + "x").error().Message(), "invalid OAUTH state");
  EXPECT_TRUE(oauth_->GetBearerToken().error().Is(ErrNoAccessToken()));

  location = oauth_->Authorize({});
  ASSERT_TRUE(location);
  std::tie(code, state) = browserLogin(*location);
  EXPECT_TRUE(oauth_->GetGrantedScopes().error().Is(ErrNoAccessToken()));
  auto exchanged = oauth_->Token(code, state);
  ASSERT_TRUE(exchanged) << exchanged.error().Message();
  EXPECT_EQ(currentUserStatus(https_, *oauth_->GetBearerToken()), 200);
  // No scope asked for: the server's default scopes.
  auto scopes = oauth_->GetGrantedScopes();
  ASSERT_TRUE(scopes);
  EXPECT_EQ(*scopes, (std::vector<std::string>{"agent", "authorized-keys-manage"}));
}

// Checks both sides of the 60 second limit in real time. A 61 second token read straight after the
// login still has just over 60 seconds and is kept, so nothing slow may be put between loginAlice
// and GetBearerToken. A 59 second token is due from the moment it is issued.
TEST_F(OAuthClientTest, RenewsOnlyWhenLessThanAMinuteIsLeft) {
  ASSERT_TRUE(server_->PatchScenario({{"access_token_lifetime", 61}}));
  loginAlice();
  int since = lastSeq();
  auto kept = oauth_->GetBearerToken();
  ASSERT_TRUE(kept);
  EXPECT_EQ(refreshCalls(since), 0);

  ASSERT_TRUE(server_->PatchScenario({{"access_token_lifetime", 59}}));
  // A new client does not hold the 61 second token, so the login that follows gets one with the
  // changed lifetime.
  oauth_ = newOAuthClient(https_);
  loginAlice();
  // Taken after the login, so the first token call found below is the refresh and not the code
  // exchange.
  since = lastSeq();
  auto renewed = oauth_->GetBearerToken();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(refreshCalls(since), 1);
  EXPECT_EQ(currentUserStatus(https_, *renewed), 200);
  auto refresh = callsTo("/auth/api/v1/oauth/token", since).at(0);
  // The code exchange sends no Authorization header when there is no secret, but the refresh sends
  // Basic credentials with the client id and an empty secret.
  EXPECT_EQ(refresh["headers"]["Authorization"], "Basic a292cmEtdWk6");  // "kovra-ui:"
  auto form = formOf(refresh["body"].get<std::string>());
  EXPECT_EQ(form["client_id"], "kovra-ui");
  EXPECT_EQ(form["user_agent"], "kovra-agent");
  EXPECT_FALSE(form["refresh_token"].empty());
}

TEST_F(OAuthClientTest, ConcurrentReadersShareOneRenewal) {
  // Atomic because the client reads it through the clock callback on whichever thread asks for a
  // token.
  std::atomic<int64_t> skew{0};
  oauth_->SetClockForTesting(
      [&skew] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); });
  loginAlice();
  auto before = oauth_->GetBearerTokenRefreshIn();
  ASSERT_TRUE(before);
  // Renewal is due 60 seconds before expiry: 3600 - 60 = 3540 seconds, or 59 minutes, less the
  // time that has passed since the login. The bound of 58 leaves a minute for that.
  EXPECT_GT(*before, std::chrono::minutes(58));

  // The renewed token's expiry is computed with the same moved clock, so the readers that waited
  // find it fresh and do not renew again.
  skew = 3600 - 30;  // 30 s left: due
  EXPECT_EQ(*oauth_->GetBearerTokenRefreshIn(), std::chrono::milliseconds(0));
  int since = lastSeq();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing is
  // reallocated under them.
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([this, &seen, i] { seen[i] = oauth_->GetBearerToken().value_or("error"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refreshCalls(since), 1);
  // Equal values alone would also hold if every reader had got "error". The role store accepting
  // the token afterwards rules that out.
  for (const auto& token : seen) EXPECT_EQ(token, seen[0]);
  EXPECT_EQ(currentUserStatus(https_, seen[0]), 200);
}

// OAuth 2.0 lets a server leave the refresh token out of a refresh answer. The client must then
// keep the one it has, or the session could not be renewed again.
TEST_F(OAuthClientTest, RefreshWithoutANewRefreshTokenKeepsTheOldOne) {
  ASSERT_TRUE(server_->PatchScenario({{"refresh_returns_refresh_token", false}}));
  std::atomic<int64_t> skew{0};
  oauth_->SetClockForTesting(
      [&skew] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); });
  loginAlice();
  std::string refresh = oauth_->GetRefreshToken();
  auto first = oauth_->GetBearerToken();
  // This moves the clock by the token's whole lifetime, so the second read has to renew. The
  // differing access tokens show that it did.
  skew = 3600;
  auto second = oauth_->GetBearerToken();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(oauth_->GetRefreshToken(), refresh);
}

// The token is both expired and impossible to renew. GetBearerToken still succeeds with the old
// token while Status reports ErrAccessTokenExpired, so a caller that wants to know whether the
// session is alive must ask Status.
TEST_F(OAuthClientTest, ExpiredSessionThatCannotBeRenewed) {
  std::atomic<int64_t> skew{0};
  oauth_->SetClockForTesting(
      [&skew] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); });
  loginAlice();
  auto token = oauth_->GetBearerToken();
  ASSERT_TRUE(token);
  ASSERT_TRUE(server_->RevokeTokens("alice"));
  skew = 7200;
  // The old token is handed out; the server's refusal tells the caller.
  auto stale = oauth_->GetBearerToken();
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, *token);
  auto status = oauth_->Status();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(ErrAccessTokenExpired()));
  // 3600 - 60 - 7200 gives -3660 seconds, which is reported as zero.
  EXPECT_EQ(*oauth_->GetBearerTokenRefreshIn(), std::chrono::milliseconds(0));
}

TEST_F(OAuthClientTest, SavedRefreshTokenRestoresTheSession) {
  loginAlice();
  auto restored = newOAuthClient(https_);
  EXPECT_TRUE(restored->GetBearerTokenRefreshIn().error().Is(ErrNoAccessToken()));
  restored->SetRefreshToken(oauth_->GetRefreshToken());
  // A refresh token alone counts as a session whose access token is already due, so the answer is
  // zero and no longer ErrNoAccessToken.
  EXPECT_EQ(*restored->GetBearerTokenRefreshIn(), std::chrono::milliseconds(0));
  auto token = restored->GetBearerToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(currentUserStatus(https_, *token), 200);
  EXPECT_TRUE(restored->Status());

  auto bogus = newOAuthClient(https_);
  bogus->SetRefreshToken("not-a-refresh-token");
  auto empty = bogus->GetBearerToken();
  // When a renewal fails the held access token is handed out, and here that one is empty. Success
  // alone therefore does not show that there is a usable token.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(OAuthClientTest, LogoutEndsTheSessionAtTheServer) {
  loginAlice();
  // Kept from before the logout, because the client gives no token out afterwards. It shows which
  // token the logout call carried and that the server refuses it from then on.
  auto token = oauth_->GetBearerToken();
  ASSERT_TRUE(token);
  int since = lastSeq();
  EXPECT_TRUE(oauth_->Logout());
  auto logout = callsTo("/auth/api/v1/logout", since);
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["headers"]["Authorization"], "Bearer " + *token);
  EXPECT_EQ(logout[0]["status"], 200);
  EXPECT_TRUE(oauth_->GetBearerToken().error().Is(ErrNoAccessToken()));
  EXPECT_TRUE(oauth_->Status().error().Is(ErrNoAccessToken()));
  EXPECT_EQ(oauth_->GetRefreshToken(), "");
  EXPECT_EQ(currentUserStatus(https_, *token), 401);

  // Without a session nothing is sent, and logout still succeeds.
  since = lastSeq();
  EXPECT_TRUE(oauth_->Logout());
  EXPECT_TRUE(callsTo("/auth/api/v1/logout", since).empty());
}

TEST_F(OAuthClientTest, LogoutWithStatusReportsTheServersAnswer) {
  loginAlice();
  // The fault is good for one call: the first logout gets 500, and the one after the new login
  // gets the server's normal 200. Even a 500 is an answer, so it comes back as a value and not as
  // an error.
  ASSERT_TRUE(server_->AddFault({{"path", "/auth/api/v1/logout"}, {"status", 500}, {"times", 1}}));
  auto refused = oauth_->LogoutWithStatus();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 500);
  // The session is forgotten all the same.
  EXPECT_TRUE(oauth_->GetBearerToken().error().Is(ErrNoAccessToken()));
  // Logout succeeds when there is no session, but LogoutWithStatus reports the missing token.
  EXPECT_TRUE(oauth_->LogoutWithStatus().error().Is(ErrNoAccessToken()));

  loginAlice();
  auto done = oauth_->LogoutWithStatus();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 200);
}

// Each case spoils one answer of a password login, at the authorize, login or token step. In these
// cases the authorize failures begin with "Login failed: ", while the failures of the token step
// read just "OAUTH error".
TEST_F(OAuthClientTest, BadAnswersGiveTheirErrorTextsNeverACrash) {
  struct Case {
    const char* name;
    json fault;
    std::string error;  // empty: any error
  } cases[] = {
      {"authorize 302", {{"path", "/auth/api/v1/oauth/authorize"}, {"status", 302},
                         {"headers", {{"Location", "/x?token=a"}}}},
       "Login failed: unexpected authorize response http status 302"},
      {"authorize without location", {{"path", "/auth/api/v1/oauth/authorize"}, {"status", 307}},
       "Login failed: redirect URL missing from authorization response"},
      {"two login tokens", {{"path", "/auth/api/v1/oauth/authorize"}, {"status", 307},
                            {"headers", {{"Location", "/x?token=a&token=b"}}}},
       "Login failed: OAUTH error"},
      {"authorize 400", {{"path", "/auth/api/v1/oauth/authorize"}, {"status", 400},
                         {"json", {{"error", "invalid_client"}, {"error_description", "unknown client"}}}},
       "Login failed: Invalid OAUTH client: unknown client"},
      {"login not json", {{"path", "/auth/api/v1/login"}, {"status", 200}, {"body", "{\"code\":"},
                          {"content_type", "application/json"}},
       "Login failed: OAUTH error"},
      {"login wrong type", {{"path", "/auth/api/v1/login"}, {"json", {{"code", 5}}}}, "Login failed: OAUTH error"},
      {"login html", {{"path", "/auth/api/v1/login"}, {"body", "<html/>"}, {"content_type", "text/html"}},
       "unexpected login response content-type text/html"},
      {"login token only", {{"path", "/auth/api/v1/login"}, {"json", {{"token", "t"}}}},
       "Login failed: OAUTH error"},
      {"login 400 html", {{"path", "/auth/api/v1/login"}, {"status", 400}, {"body", "<html/>"},
                          {"content_type", "text/html"}},
       "http status 400"},
      {"login 400 unknown word", {{"path", "/auth/api/v1/login"}, {"status", 400}, {"json", {{"error", "slow_down"}}}},
       "Unknown error: slow_down"},
      {"login 503", {{"path", "/auth/api/v1/login"}, {"status", 503}, {"json", json::object()}},
       "http status 503"},
      {"login truncated", {{"path", "/auth/api/v1/login"}, {"json", {{"code", "c"}}}, {"truncate", true}}, ""},
      {"token empty", {{"path", "/auth/api/v1/oauth/token"}, {"json", {{"access_token", ""}, {"expires_in", 60}}}},
       "OAUTH error"},
      {"token expires 0",
       {{"path", "/auth/api/v1/oauth/token"},
        {"json", {{"access_token", "a"}, {"token_type", "Bearer"}, {"expires_in", 0}}}},
       "OAUTH error"},
      {"token html", {{"path", "/auth/api/v1/oauth/token"}, {"body", "<html/>"}, {"content_type", "text/html"}},
       "OAUTH error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault that an earlier case left unused would otherwise hit this one.
    ASSERT_TRUE(server_->ClearFaults());
    json fault = c.fault;
    fault["times"] = 1;
    ASSERT_TRUE(server_->AddFault(fault));
    auto login = oauth_->Login("alice", "alice-test-password");
    ASSERT_FALSE(login);
    if (!c.error.empty()) {
      EXPECT_EQ(login.error().Message(), c.error);
    } else {
      // A transport failure reaches the user as its bare cause, without the URL.
      EXPECT_EQ(login.error().Message().find("https://"), std::string::npos) << login.error().Message();
    }
    EXPECT_TRUE(oauth_->GetBearerToken().error().Is(ErrNoAccessToken()));
  }
  ASSERT_TRUE(server_->ClearFaults());
  loginAlice();  // the client is still usable
}

// Calls the exchange directly, so its own error texts show, where a password login reduces them to
// "OAUTH error". A zero expires_in, for example, gives "Invalid access token" here.
TEST_F(OAuthClientTest, TokenExchangeErrors) {
  struct Case {
    const char* name;
    // The path and the single use are added in the loop. The content type counts as well as the
    // body: an invalid_grant object sent as text/html is not read and gives only "http status
    // 400".
    json fault;
    std::string error;
  } cases[] = {
      {"invalid grant", {{"status", 400}, {"json", {{"error", "invalid_grant"}, {"error_description", "bad code"}}}},
       "Invalid grant: bad code"},
      {"invalid grant as html",
       {{"status", 400}, {"body", "{\"error\":\"invalid_grant\"}"}, {"content_type", "text/html"}},
       "http status 400"},
      {"expires 0", {{"json", {{"access_token", "a"}, {"token_type", "bearer"}, {"expires_in", 0}}}},
       "Invalid access token"},
      {"text", {{"body", "ok"}, {"content_type", "text/plain"}}, "unexpected token response content-type text/plain"},
      // The code and its verifier are not carried on to another endpoint.
      {"redirect", {{"status", 307}, {"headers", {{"Location", "/auth/api/v1/oauth/token-elsewhere"}}}},
       "http status 307"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own authorization, because a Token call forgets the state even when it
    // fails.
    auto location = oauth_->Authorize({});
    ASSERT_TRUE(location);
    auto [code, state] = browserLogin(*location);
    json fault = c.fault;
    fault["path"] = "/auth/api/v1/oauth/token";
    fault["times"] = 1;
    ASSERT_TRUE(server_->AddFault(fault));
    auto exchanged = oauth_->Token(code, state);
    ASSERT_FALSE(exchanged);
    EXPECT_EQ(exchanged.error().Message(), c.error);
  }
  // A token type other than bearer is never handed out.
  auto location = oauth_->Authorize({});
  ASSERT_TRUE(location);
  auto [code, state] = browserLogin(*location);
  ASSERT_TRUE(server_->AddFault({{"path", "/auth/api/v1/oauth/token"}, {"times", 1},
                                 {"json", {{"access_token", "a"}, {"token_type", "mac"}, {"expires_in", 60}}}}));
  // The exchange itself succeeds with the type "mac". The type shows its effect when the token is
  // asked for, where the client answers as if it had none.
  ASSERT_TRUE(oauth_->Token(code, state));
  EXPECT_TRUE(oauth_->GetBearerToken().error().Is(ErrNoAccessToken()));
}

// No state without random bytes, and an empty state matches nothing.
TEST_F(OAuthClientTest, StateIsNeverEmpty) {
  // No authorization started: the kept state is empty, and so is the given one.
  EXPECT_EQ(oauth_->Token("some-code", "").error().Message(), "invalid OAUTH state");

  // The state is made before the request, so a failing random source must stop both kinds of login
  // with nothing sent. Login puts its own prefix before the text that Authorize gives.
  int since = lastSeq();
  oauth_->SetStateSourceForTesting([]() -> Result<std::array<uint8_t, 16>> { return Fail("random source failure"); });
  EXPECT_EQ(oauth_->Authorize({}).error().Message(), "Internal error");
  EXPECT_EQ(oauth_->Login("alice", "alice-test-password").error().Message(), "Login failed: Internal error");
  EXPECT_TRUE(callsTo("/auth/api/v1/oauth/authorize", since).empty());

  // A null source brings back the default one, as the 22 character state below shows.
  oauth_->SetStateSourceForTesting(nullptr);
  auto location = oauth_->Authorize({});
  ASSERT_TRUE(location) << location.error().Message();
  auto [code, state] = browserLogin(*location);
  EXPECT_EQ(state.size(), 22u);
}

TEST_F(OAuthClientTest, StringShowsNoSecrets) {
  loginAlice();
  std::string text = oauth_->String();
  EXPECT_NE(text.find("client_id: 'kovra-ui'"), std::string::npos) << text;
  EXPECT_NE(text.find("redirect_uri: '/oauth-callback'"), std::string::npos);
  EXPECT_NE(text.find("pkce_challenge_method: 'S256'"), std::string::npos);
  // An empty string would be found at position 0, so this check and the next also fail when there
  // is no session whose secrets could show.
  EXPECT_EQ(text.find(*oauth_->GetBearerToken()), std::string::npos);
  EXPECT_EQ(text.find(oauth_->GetRefreshToken()), std::string::npos);
}

}  // namespace
}  // namespace kovra::agent::clients

// Test fixture: one test server per test suite, and the program's client
// triple built the way the agents build it (HTTPS client trusting the
// server's CA, OAuth client "kovra-ui" with redirect URI "/oauth-callback").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "secsh/agent/http/https_client.h"
#include "secsh/agent/clients/oauth_client.h"
#include "tests/support/pinned_https_client.h"
#include "tests/support/test_server.h"

namespace kovra::agent::testing_support {

class ServerClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = kovra::testing::TestServer::Start();
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->ClearFaults());
    // Undo what earlier tests of the suite changed.
    ASSERT_TRUE(server_->PatchScenario({{"access_token_lifetime", 3600},
                                        {"rotate_login_token", false},
                                        {"refresh_returns_refresh_token", true}}));
    https_ = newHttpsClient();
    ASSERT_NE(https_, nullptr);
    oauth_ = newOAuthClient(https_);
  }

  static std::shared_ptr<http::AgentHttpsClient> newHttpsClient() {
    return kovra::testing::PinnedHttpsClient(*server_, server_->BaseUrl());
  }

  static std::shared_ptr<clients::AgentOAUTHClient> newOAuthClient(std::shared_ptr<http::AgentHttpsClient> https) {
    return std::make_shared<clients::AgentOAUTHClient>(std::move(https), "kovra-ui", "", "/oauth-callback", "S256");
  }

  // Logs alice in (no challenges).
  void loginAlice() {
    auto login = oauth_->Login("alice", "alice-test-password");
    ASSERT_TRUE(login) << login.error().Message();
  }

  // The calls the server saw after `since`, for one decoded path.
  static std::vector<nlohmann::json> callsTo(const std::string& path, int since = 0) {
    std::vector<nlohmann::json> out;
    auto calls = server_->Calls(since);
    EXPECT_TRUE(calls);
    if (!calls) return out;
    for (const auto& call : *calls) {
      if (call["path"] == path) out.push_back(call);
    }
    return out;
  }

  static int lastSeq() {
    auto state = server_->State();
    EXPECT_TRUE(state);
    return state ? (*state)["last_seq"].get<int>() : 0;
  }

  static kovra::testing::TestServer* server_;
  std::shared_ptr<http::AgentHttpsClient> https_;
  std::shared_ptr<clients::AgentOAUTHClient> oauth_;
};

inline kovra::testing::TestServer* ServerClientsTest::server_ = nullptr;

}  // namespace kovra::agent::testing_support

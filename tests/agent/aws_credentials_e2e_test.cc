// The AWS credentials through the running daemon: selecting an AWS role over
// the agent socket fills the credentials file with a block that botocore
// reads as the profile's credentials, the block is refreshed in place, and
// clearing the role, logging out or a failing token fetch removes it while
// the user's other profiles stay as they were.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/agent/daemon_harness.h"
#include "tests/support/run_command.h"
#include "tests/support/test_server.h"

namespace kovra::agenttest {
namespace {

using std::chrono::milliseconds;

const Bytes kSuccess = Frame(6, U32(0));

constexpr uint8_t kLogin = 126, kLogout = 127, kSelectAwsRole = 144, kAwsRoles = 145;

const std::string kDevProfile = "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=DEVSECRET\n\n";
const std::string kProdProfile = "\n[prod]\naws_access_key_id=PRODKEY\naws_secret_access_key=PRODSECRET\n";
const std::string kUserFile = kDevProfile +
                              "[default]\naws_access_key_id=MINE\naws_secret_access_key=MINESECRET\nregion=eu-west-1\n" +
                              kProdProfile;
// The same file once the daemon has had a block in it and removed it again.
const std::string kUserFileAfter = kDevProfile +
                                   "[default]\n#aws_access_key_id=MINE\n#aws_secret_access_key=MINESECRET\n"
                                   "region=eu-west-1\n" +
                                   kProdProfile;

struct Credentials {
  std::string access_key, secret_key, token;
  bool operator==(const Credentials&) const = default;
  friend void PrintTo(const Credentials& c, std::ostream* os) {
    *os << "{" << c.access_key << ", " << c.secret_key << ", " << c.token << "}";
  }
};

template <typename Pred>
bool waitFor(Pred done, milliseconds timeout = milliseconds(15000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The three key values after the marker line of the daemon's block.
Credentials blockIn(const std::string& text) {
  static const std::regex block(
      "\n# Kovra - AWS role [^\n]*\naws_access_key_id ?= ?([^\n]*)\naws_secret_access_key ?= ?([^\n]*)\n"
      "aws_session_token ?= ?([^\n]*)\n");
  std::smatch m;
  if (!std::regex_search(text, m, block)) return {};
  return {m[1], m[2], m[3]};
}

class AwsCredentialsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);

    aws_ = dir_.File("credentials");
    WriteFile(aws_, kUserFile);
    ::chmod(aws_.c_str(), 0600);
    nlohmann::json config = {
        {"trusted_servers", {{{"url", server_->BaseUrl()}, {"tls_cert", ReadFile(server_->CaPemPath())}}}}};
    WriteFile(dir_.File("agent.json"), config.dump());
    DaemonOptions o;
    o.args = {"-s", "-d", "-config", dir_.File("agent.json"), "-aws-credentials-file", aws_};
    o.set_env["TMPDIR"] = dir_.path();
    o.set_env["TZ"] = "UTC";
    daemon_ = std::make_unique<Daemon>(o);
    daemon_->WaitForStdoutLines(5);
    ASSERT_FALSE(daemon_->AgentSocket().empty()) << daemon_->Stderr();
    client_ = std::make_unique<AgentClient>(daemon_->AgentSocket());
    ASSERT_EQ(client_->Call(kLogin, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);
  }

  // What botocore's shared-credentials provider reads for `profile`.
  Credentials botocore(const std::string& profile) {
    const std::string script =
        "import sys, botocore.session\n"
        "s = botocore.session.Session(profile=sys.argv[1])\n"
        "c = s.get_component('credential_provider').get_provider('shared-credentials-file').load()\n"
        "print('\\n'.join([c.access_key, c.secret_key, c.token or '']) if c else '')\n";
    testing::CommandOptions options;
    options.env = {"AWS_SHARED_CREDENTIALS_FILE=" + aws_, "AWS_CONFIG_FILE=" + dir_.File("no-config")};
    options.unset_env = {"AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                         "AWS_SESSION_TOKEN"};
    auto r = testing::RunCommand({"/usr/bin/python3", "-c", script, profile}, options);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
    if (!r) return {};
    std::istringstream lines(r->out);
    Credentials c;
    std::getline(lines, c.access_key);
    std::getline(lines, c.secret_key);
    std::getline(lines, c.token);
    return c;
  }

  bool awsRoleFlagged(const std::string& name) {
    AgentClient c(daemon_->AgentSocket());
    ReplyReader roles(c.Call(kAwsRoles, Cat({U32(0), U32(10)})));
    EXPECT_EQ(roles.type, 146);
    bool flagged = false;
    while (!roles.AtEnd()) {
      const std::string entry = roles.String();
      if (roles.Byte() == 1) flagged = flagged || entry.starts_with(name + "|");
    }
    return flagged;
  }

  // Selects dev-account and waits for its first block.
  void selectAndWaitForBlock() {
    ASSERT_EQ(client_->Call(kSelectAwsRole, Str("dev-account")), Frame(6, Str("dev-account")));
    ASSERT_TRUE(waitFor([&] { return ReadFile(aws_).find("# Kovra - AWS role") != std::string::npos; }))
        << daemon_->Stderr();
  }

  TempDir dir_;
  std::string aws_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<AgentClient> client_;
};

TEST_F(AwsCredentialsEndToEnd, SelectRefreshAndClearWithBotocore) {
  const Credentials dev{"DEVKEY", "DEVSECRET", ""};
  const Credentials prod{"PRODKEY", "PRODSECRET", ""};
  ASSERT_EQ(botocore("default"), (Credentials{"MINE", "MINESECRET", ""}));

  ASSERT_EQ(client_->Call(kSelectAwsRole, Str("dev-account")), Frame(6, Str("dev-account")));
  ASSERT_TRUE(waitFor([&] { return ReadFile(aws_).find("[dev-account]") != std::string::npos; }))
      << daemon_->Stderr();
  const std::string first = ReadFile(aws_);
  // Right after "[default]", the user's own keys commented out behind it.
  const std::string head = kDevProfile + "[default]\n";
  const std::string tail =
      "#aws_access_key_id=MINE\n#aws_secret_access_key=MINESECRET\nregion=eu-west-1\n" + kProdProfile;
  ASSERT_TRUE(first.starts_with(head) && first.ends_with(tail)) << first;
  EXPECT_TRUE(std::regex_match(
      first.substr(head.size(), first.size() - head.size() - tail.size()),
      std::regex("# Kovra - AWS role \\[dev-account\\] - Expires [A-Z][a-z]+day, "
                 "[0-9]{2}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n"
                 "aws_access_key_id=ASIA[0-9A-F]{16}\naws_secret_access_key=[^\n]+\naws_session_token=[^\n]+\n")))
      << first;
  struct stat st {};
  ASSERT_EQ(::stat(aws_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const Credentials issued = blockIn(first);
  ASSERT_TRUE(issued.access_key.starts_with("ASIA"));
  EXPECT_EQ(botocore("default"), issued);
  EXPECT_EQ(botocore("dev"), dev);
  EXPECT_EQ(botocore("prod"), prod);

  // Selecting the role again fetches anew and rewrites the block in place;
  // tokens that live 121 s are then due again a second after each fetch.
  ASSERT_TRUE(server_->PatchScenario({{"aws_token_lifetime", 121}}));
  ASSERT_EQ(client_->Call(kSelectAwsRole, Str("dev-account")), Frame(6, Str("dev-account")));
  ASSERT_TRUE(waitFor([&] { return blockIn(ReadFile(aws_)).access_key != issued.access_key; }));
  const std::string again = ReadFile(aws_);
  EXPECT_TRUE(again.starts_with(head + "# Kovra - AWS role dev-account - Expires ")) << again;
  EXPECT_NE(again.find("\naws_access_key_id = ASIA"), std::string::npos) << again;
  EXPECT_TRUE(again.ends_with(tail)) << again;
  const Credentials reselected = blockIn(again);
  ASSERT_TRUE(waitFor([&] { return blockIn(ReadFile(aws_)).access_key != reselected.access_key; }));
  // botocore reads whichever block is there: the file is never half-written.
  EXPECT_TRUE(botocore("default").access_key.starts_with("ASIA"));
  EXPECT_EQ(botocore("prod"), prod);

  // Clearing removes the block, stops the refresh, and leaves the rest.
  ASSERT_EQ(client_->Call(kSelectAwsRole, Str("")), kSuccess);
  EXPECT_EQ(ReadFile(aws_), kUserFileAfter);
  std::this_thread::sleep_for(milliseconds(1500));  // past the next due time
  EXPECT_EQ(ReadFile(aws_), kUserFileAfter);
  EXPECT_EQ(botocore("default"), (Credentials{"", "", ""}));
  EXPECT_EQ(botocore("dev"), dev);
}

TEST_F(AwsCredentialsEndToEnd, FailingFetchClearsSelectionAndBlock) {
  // Tokens that live 121 s are due again a second after each fetch.
  ASSERT_TRUE(server_->PatchScenario({{"aws_token_lifetime", 121}}));
  selectAndWaitForBlock();
  ASSERT_TRUE(awsRoleFlagged("dev-account"));
  ASSERT_TRUE(server_->AddFault({{"path", "/role-store/api/v1/roles/aws-dev/awstoken"},
                                 {"status", 502},
                                 {"json", {{"error_code", "BAD_GATEWAY"}, {"error_message", "upstream down"}}}}));
  // The next refresh fails: the block goes, then the selection.
  ASSERT_TRUE(waitFor([&] { return ReadFile(aws_) == kUserFileAfter; })) << ReadFile(aws_);
  EXPECT_FALSE(awsRoleFlagged("dev-account"));
  ASSERT_TRUE(waitFor([&] {
    return daemon_->Stderr().find(">SSH_AGENT_FAILURE: Failed to fetch AWS token: upstream down\n") !=
           std::string::npos;
  })) << daemon_->Stderr();
  // The connection that selected the role was not told and is still open.
  EXPECT_EQ(client_->Call(kSelectAwsRole, Str("")), kSuccess);
}

TEST_F(AwsCredentialsEndToEnd, LogoutAndMissingFileClearTheBlock) {
  selectAndWaitForBlock();
  EXPECT_EQ(client_->Call(kLogout), kSuccess);
  EXPECT_EQ(ReadFile(aws_), kUserFileAfter);

  // Without the file a new selection is refused and ends the connection;
  // nothing creates the file afterwards.
  ASSERT_EQ(client_->Call(kLogin, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);
  ASSERT_EQ(::unlink(aws_.c_str()), 0);
  ReplyReader refused(client_->Call(kSelectAwsRole, Str("dev-account")));
  ASSERT_EQ(refused.type, 5);
  EXPECT_EQ(refused.String(), "stat " + aws_ + ": no such file or directory");
  EXPECT_TRUE(client_->Closed());
  std::this_thread::sleep_for(milliseconds(500));
  struct stat st {};
  EXPECT_NE(::stat(aws_.c_str(), &st), 0);
}

}  // namespace
}  // namespace kovra::agenttest

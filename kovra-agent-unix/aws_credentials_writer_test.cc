// AwsCredentialsWriter against the test server: the block a fetch writes and
// what the rewrite keeps of the file, the refresh cycle on short-lived
// tokens, a failing fetch, and a fetch that a stop overtakes.
#include "kovra-agent-unix/aws_credentials_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/run_command.h"
#include "tests/support/server_clients_fixture.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {
namespace {

using std::chrono::milliseconds;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Polls `done` every 20 ms until it holds or `timeout` passes.
template <typename Pred>
bool waitFor(Pred done, milliseconds timeout = milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// A selection the test controls, standing in for the agent's.
struct FakeSelection {
  std::mutex mu;
  std::shared_ptr<const agent::RoleInfo> role;
  std::atomic<int> clears{0};

  AwsCredentialsWriter::RoleSelection Get() {
    return {.get =
                [this] {
                  std::lock_guard lock(mu);
                  return role;
                },
            .clear =
                [this] {
                  std::lock_guard lock(mu);
                  role.reset();
                  ++clears;
                }};
  }
};

class AwsCredentialsWriterTest : public agent::testing_support::ServerClientsTest {
 protected:
  void SetUp() override {
    ServerClientsTest::SetUp();
    ASSERT_TRUE(server_->PatchScenario({{"aws_token_lifetime", 3600}}));
    auto dir = testing::ScopedTempDir::Create("kovra-aws-writer-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<testing::ScopedTempDir>(std::move(*dir));
    path_ = dir_->path() + "/credentials";
    rest_ = std::make_shared<agent::clients::AgentRestClient>(https_, oauth_);
    loginAlice();
    selection_.role = std::make_shared<const agent::RoleInfo>(agent::RoleInfo{"aws-dev", "dev-account", ""});
  }

  std::unique_ptr<AwsCredentialsWriter> newWriter() {
    return std::make_unique<AwsCredentialsWriter>(path_, [rest = rest_] { return rest; });
  }

  int tokenCalls(int since) { return static_cast<int>(callsTo("/role-store/api/v1/roles/aws-dev/awstoken", since).size()); }

  std::unique_ptr<testing::ScopedTempDir> dir_;
  std::string path_;
  std::shared_ptr<agent::clients::AgentRestClient> rest_;
  FakeSelection selection_;
};

TEST_F(AwsCredentialsWriterTest, WritesTheBlockAndKeepsTheFileWholeWithItsMode) {
  // A credentials file reached through a link, with the mode its user chose.
  const std::string real = dir_->path() + "/real-credentials";
  writeText(real, "[prod]\naws_access_key_id=PROD\n", 0644);
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  auto writer = newWriter();

  auto expiry = writer->FetchTemporaryTokenSync("dev-account", "aws-dev");
  ASSERT_TRUE(expiry) << expiry.error().Message();
  const auto left = expiry->ToSysTime() - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::seconds(3500));
  EXPECT_LT(left, std::chrono::seconds(3700));

  const std::string text = readText(real);
  EXPECT_TRUE(text.starts_with("# Kovra - AWS role [dev-account] - Expires ")) << text;
  EXPECT_NE(text.find("\naws_access_key_id=ASIA"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n[prod]\naws_access_key_id=PROD\n")) << text;
  // The link still leads to the file, whose mode is kept, and no temporary
  // file is left beside it.
  struct stat link {};
  ASSERT_EQ(::lstat(path_.c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(modeOf(real), 0644u);
  auto listing = testing::RunCommand({"ls", "-A", dir_->path()});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->out, "credentials\nreal-credentials\n");

  // Removal keeps the mode too.
  ::chmod(real.c_str(), 0640);
  auto removed = writer->ModifyConfigFile("", nullptr);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(removed->has_value());
  EXPECT_EQ(readText(real), "[prod]\naws_access_key_id=PROD\n");
  EXPECT_EQ(modeOf(real), 0640u);
}

TEST_F(AwsCredentialsWriterTest, FileErrorsAreReturned) {
  auto writer = newWriter();
  auto missing = writer->ModifyConfigFile("", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + path_ + ": no such file or directory");
  auto fetched = writer->FetchTemporaryTokenSync("dev-account", "aws-dev");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().Message(), "open " + path_ + ": no such file or directory");

  if (::geteuid() != 0) {
    // A file its owner made read-only is not replaced behind its back.
    writeText(path_, "[default]\n", 0400);
    auto refused = writer->ModifyConfigFile("", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "open " + path_ + ": permission denied");
    EXPECT_EQ(readText(path_), "[default]\n");
  }
}

TEST_F(AwsCredentialsWriterTest, RefreshesBeforeExpiryUntilStopped) {
  // Tokens that live 123 s are due again three seconds after each fetch:
  // room enough for a loaded machine to see the first block before the
  // refresh replaces it.
  ASSERT_TRUE(server_->PatchScenario({{"aws_token_lifetime", 123}}));
  writeText(path_, "[default]\n", 0600);
  const int since = lastSeq();
  auto writer = newWriter();
  writer->FetchTemporaryToken(selection_.Get());

  ASSERT_TRUE(waitFor([&] { return readText(path_).starts_with("[default]\n# Kovra - AWS role [dev-account]"); }));
  const std::string first = readText(path_);
  ASSERT_TRUE(waitFor([&] { return readText(path_).starts_with("[default]\n# Kovra - AWS role dev-account "); }));
  const std::string second = readText(path_);
  EXPECT_NE(second.find("\naws_access_key_id = ASIA"), std::string::npos) << second;
  EXPECT_NE(second.find("\naws_session_token = "), std::string::npos) << second;
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 5) << second;
  EXPECT_NE(first.substr(first.find("aws_access_key_id")), second.substr(second.find("aws_access_key_id")));
  EXPECT_GE(tokenCalls(since), 2);

  writer->StopTimer();
  const uint64_t done = writer->CompletedCyclesForTesting();
  const int calls = tokenCalls(since);
  // A stopped timer never fires: nothing is fetched over the next due time.
  std::this_thread::sleep_for(milliseconds(3500));
  EXPECT_LE(writer->CompletedCyclesForTesting(), done + 1);
  EXPECT_LE(tokenCalls(since), calls + 1);
  const int settled = tokenCalls(since);
  std::this_thread::sleep_for(milliseconds(3200));
  EXPECT_EQ(tokenCalls(since), settled);
  EXPECT_EQ(selection_.clears, 0);
}

TEST_F(AwsCredentialsWriterTest, FailedFetchClearsSelectionAndBlock) {
  writeText(path_, "[default]\naws_access_key_id=MINE\n[prod]\naws_access_key_id=PROD\n", 0600);
  auto writer = newWriter();
  ASSERT_TRUE(writer->FetchTemporaryTokenSync("dev-account", "aws-dev"));
  ASSERT_TRUE(server_->AddFault({{"path", "/role-store/api/v1/roles/aws-dev/awstoken"},
                                 {"status", 502},
                                 {"json", {{"error_code", "BAD_GATEWAY"}, {"error_message", "upstream down"}}}}));
  stdlog::CaptureForTesting log;
  writer->FetchTemporaryToken(selection_.Get());
  ASSERT_TRUE(waitFor([&] { return writer->CompletedCyclesForTesting() == 1; }));

  EXPECT_EQ(selection_.clears, 1);
  EXPECT_EQ(readText(path_), "[default]\n#aws_access_key_id=MINE\n[prod]\naws_access_key_id=PROD\n");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Failed to fetch temporary AWS token: upstream down\n"), std::string::npos) << text;
  EXPECT_NE(text.find(">SSH_AGENT_FAILURE: Failed to fetch AWS token: upstream down\n"), std::string::npos) << text;
}

TEST_F(AwsCredentialsWriterTest, StopOvertakesAFetchInFlight) {
  writeText(path_, "[default]\n", 0600);
  // The server takes a second to answer.
  ASSERT_TRUE(server_->AddFault({{"path", "/role-store/api/v1/roles/aws-dev/awstoken"}, {"times", 1}, {"delay", 1}}));
  const int since = lastSeq();
  auto writer = newWriter();
  writer->FetchTemporaryToken(selection_.Get());
  ASSERT_TRUE(waitFor([&] { return tokenCalls(since) == 1; }));
  // The role is cleared while the answer is on its way.
  writer->StopTimer();
  ASSERT_TRUE(writer->ModifyConfigFile("", nullptr));
  ASSERT_TRUE(waitFor([&] { return writer->CompletedCyclesForTesting() == 1; }));
  EXPECT_EQ(readText(path_), "[default]\n");
  EXPECT_EQ(selection_.clears, 0);
}

}  // namespace
}  // namespace kovra::agentunix

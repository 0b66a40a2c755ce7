// The daemon keeps its secrets: run with -d through a whole flow (login with
// a challenge, selections, an AWS role, ssh with the certificate, a gateway
// identities request with the signer secret, logout), its standard error
// and every file it wrote hold no password, challenge answer, access or
// refresh token, or signer secret. The test server lists every such value
// it knows or issued.
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/base64.h"
#include "tests/agent/daemon_harness.h"
#include "tests/agent/sshd_harness.h"
#include "tests/support/test_server.h"

namespace kovra::agenttest {
namespace {

namespace fs = std::filesystem;

const Bytes kSuccess = Frame(6, U32(0));

TEST(AgentSecrets, NoSecretInTheTraceOrInAnyFileWritten) {
  testing::TestServerOptions options;
  options.scenario = {{"users",
                       {{"bob",
                         {{"password", "bob-test-password"},
                          {"unix_account", CurrentUser()},
                          {"roles", {"role-dev"}},
                          {"aws_roles", {"aws-dev"}},
                          {"challenges",
                           {{{"instruction", "Multi-factor authentication"},
                             {"challenge", "Verification code: "},
                             {"echo", false},
                             {"answer", "123456"}}}}}}}}};
  auto server = testing::TestServer::Start(options);
  ASSERT_TRUE(server) << server.error().Message();

  TempDir dir;
  const std::string signer_secret = "a292cmEtdGVzdC1nYXRld2F5LXNpZ25lci1zZWNyZXQ=";
  const nlohmann::json config = {
      {"id", "kovra-gateway-test"},
      {"secret", signer_secret},
      {"trusted_servers", {{{"url", (*server)->BaseUrl()}, {"tls_cert", ReadFile((*server)->CaPemPath())}}}}};
  // The daemon's own files go below `state`; the configuration (which holds
  // the signer secret by design) stays outside it.
  const std::string state = dir.File("state");
  fs::create_directory(state);
  WriteFile(dir.File("agent.json"), config.dump());
  WriteFile(state + "/aws-credentials", "[default]\nregion = eu-west-1\n");
  DaemonOptions o;
  o.args = {"-d", "-config", dir.File("agent.json"), "-aws-credentials-file", state + "/aws-credentials"};
  o.set_env["TMPDIR"] = state;
  Daemon daemon = Daemon::StartServing(o);
  daemon.WaitForStdoutLines(5);
  ASSERT_FALSE(daemon.AgentSocket().empty()) << daemon.Stderr();

  {
    AgentClient c(daemon.AgentSocket());
    ReplyReader challenge(c.Call(126, Cat({Str("bob"), Str("bob-test-password")})));
    ASSERT_EQ(challenge.type, 134);
    ASSERT_EQ(c.Call(135, Str("123456")), kSuccess);
    EXPECT_EQ(ReplyReader(c.Call(138, Str("developers"))).type, 6);
    EXPECT_EQ(ReplyReader(c.Call(141, Str("postgres@127.0.0.2:2222"))).type, 6);
    EXPECT_EQ(ReplyReader(c.Call(144, Str("dev-account"))).type, 6);
    EXPECT_EQ(ReplyReader(c.Call(11)).type, 12);
    EXPECT_EQ(ReplyReader(c.Call(141, Str(""))).type, 6);
    // The gateway's request, signed with the signer secret.
    EXPECT_EQ(ReplyReader(c.Call(124, Cat({Str("bob"), Str("ldap"), Str("1"), Str("postgres"), Str("db01")}))).type,
              12);
  }
  {
    Sshd sshd({(*server)->SshCaPublicKey(), ""});
    ASSERT_TRUE(sshd.ok()) << sshd.Log();
    CommandResult ssh = RunSsh(daemon.AgentSocket(), sshd.port(), "echo kovra-secrets-ok");
    EXPECT_EQ(ssh.out, "kovra-secrets-ok\n") << ssh.err << sshd.Log();
  }
  {
    AgentClient c(daemon.AgentSocket());
    EXPECT_EQ(c.Call(127), kSuccess);
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);

  auto answer = (*server)->Control("GET", "/secrets");
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto secrets = std::make_optional(nlohmann::json::parse(answer->body));
  std::vector<std::string> values;
  for (const char* kind : {"passwords", "challenge_answers", "signer_secrets", "tokens"}) {
    for (const auto& v : (*secrets)[kind]) values.push_back(v.get<std::string>());
  }
  ASSERT_GE((*secrets)["tokens"].size(), 2u) << secrets->dump();
  // The signer secret in its decoded form too.
  auto raw = encoding::DecodeBase64(signer_secret, encoding::Base64::kStd);
  ASSERT_TRUE(raw);
  values.emplace_back(raw->begin(), raw->end());

  std::vector<std::pair<std::string, std::string>> outputs = {{"standard error", daemon.Stderr()}};
  for (const auto& e : fs::recursive_directory_iterator(state)) {
    if (e.is_regular_file()) outputs.emplace_back(e.path().string(), ReadFile(e.path().string()));
  }
  ASSERT_NE(outputs[0].second.find("<SSH2_AGENTC_LOGIN"), std::string::npos) << "the trace was on";
  for (const auto& [where, text] : outputs) {
    for (const std::string& secret : values) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in " << where;
    }
  }
}

}  // namespace
}  // namespace kovra::agenttest

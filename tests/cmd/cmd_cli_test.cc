// kovra-cmd's command line, its probe command against the test server's
// trusted and untrusted listeners, and logout.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kovra-agent-util/config.h"
#include "tests/agent/daemon_harness.h"
#include "tests/support/run_command.h"
#include "tests/support/test_server.h"

namespace kovra::cmdtest {
namespace {

using ::testing::HasSubstr;
using testing::CommandOptions;
using testing::CommandResult;

// Runs kovra-cmd with the given standard input. SSL_CERT_FILE is unset so that a setting in the
// developer's environment cannot change which servers count as trusted; a test that wants it
// passes it in env. If the program cannot be run, that is recorded as a failure and a default
// result is returned.
CommandResult cmd(std::vector<std::string> args, const std::string& input = {},
                  const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), KOVRA_CMD_PATH);
  CommandOptions options;
  options.stdin_data = input;
  options.env = env;
  options.unset_env = {"SSL_CERT_FILE"};
  options.timeout = std::chrono::seconds(60);
  auto result = testing::RunCommand(args, options);
  EXPECT_TRUE(result.has_value());
  return result.value_or(CommandResult{});
}

TEST(CmdCommandLineTest, MessagesAndExitStatuses) {
  agenttest::TempDir dir;
  // Only the path is made, not the file, so each case below has to give its message without a
  // stored configuration.
  const std::string config = dir.File("agent.json");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The rows also pin the order of the checks. An unknown command is reported even though the URL
  // is missing too, and a bad scheme is reported before the key file is looked at. A URL without a
  // scheme gets the same message as one with http, and an empty -pub counts as a missing key file,
  // not as a file that cannot be opened.
  const std::vector<Case> cases = {
      {{"-config", config}, 1, "kovra-cmd: Kovra base URL missing\n"},
      {{"-config", config, "-kovra", "http://kovra.test", "h", "22"}, 1,
       "kovra-cmd: unsupported protocol scheme in Kovra server URL\n"},
      {{"-config", config, "-kovra", "kovra.test", "h", "22"}, 1,
       "kovra-cmd: unsupported protocol scheme in Kovra server URL\n"},
      {{"-config", config, "-kovra", "https://kovra.test", "h"}, 1, "kovra-cmd: target host and port missing\n"},
      {{"-config", config, "-command", "Connect"}, 1, "kovra-cmd: Unknown command 'Connect'\n"},
      {{"-config", config, "-command", "logout"}, 1, "kovra-cmd: Kovra base URL missing\n"},
      {{"-config", config, "-command", "logout", "-kovra", "https://kovra.test", "-no-token"}, 1,
       "kovra-cmd: No token file specified\n"},
      {{"-config", config, "-command", "probe"}, 1, "kovra-cmd: Kovra base URL missing\n"},
      {{"-config", config, "-kovra", "https://kovra.test", "-pub", "", "h", "22"}, 1,
       "kovra-cmd: public key file missing\n"},
      {{"-config", config, "-kovra", "https://kovra.test", "-pub", dir.File("none.pub"), "h", "22"}, 1,
       "kovra-cmd: failed to open public key file: open " + dir.File("none.pub") + ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    CommandResult r = cmd(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    // Errors go to standard error alone, so a caller that reads standard output gets nothing from
    // a failed run.
    EXPECT_EQ(r.out, "");
  }

  // -v wins over the rest of the command line: the unknown command is not reported and the status
  // is 0.
  CommandResult version = cmd({"-v", "-command", "nonsense"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("Kovra Cmd\nVersion 31.0 ("));
  EXPECT_THAT(version.out, HasSubstr("\nBuild date "));

  // A flag value that cannot be parsed ends with status 2, apart from the 1 of the errors in the
  // table.
  CommandResult bad = cmd({"-proxy-port", "x"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("-proxy-port"));
}

// Works through the ways a key file can be bad and ends with a good one. Only then does the
// missing trusted server come up, which shows that the key is checked first.
TEST(CmdCommandLineTest, KeyFileThatIsEmptyOrNotAKeyFailsBeforeAnyLogin) {
  agenttest::TempDir dir;
  agenttest::WriteFile(dir.File("empty.pub"), "");
  agenttest::WriteFile(dir.File("bad.pub"), "ssh-ed25519 !!!\n");
  CommandResult r = cmd({"-config", dir.File("agent.json"), "-kovra", "https://kovra.test", "-pub",
                         dir.File("empty.pub"), "h", "22"});
  EXPECT_EQ(r.err, "kovra-cmd: empty public key file\n");
  r = cmd({"-config", dir.File("agent.json"), "-kovra", "https://kovra.test", "-pub", dir.File("bad.pub"), "h",
           "22"});
  EXPECT_THAT(r.err, ::testing::StartsWith("kovra-cmd: failed to decode public key: "));
  // A directory can be opened but not read, so the message is the one for reading, not the one for
  // opening as with the missing file in the table above.
  r = cmd({"-config", dir.File("agent.json"), "-kovra", "https://kovra.test", "-pub", dir.path(), "h", "22"});
  EXPECT_EQ(r.err, "kovra-cmd: failed to read public key: read " + dir.path() + ": is a directory\n");
  // A server that is not in the trusted list.
  auto keygen = testing::RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.File("k")});
  ASSERT_TRUE(keygen && keygen->exit_code == 0);
  // The token path points into the test directory, which keeps the run away from a token file of
  // the user.
  r = cmd({"-config", dir.File("agent.json"), "-kovra", "https://kovra.test/", "-pub", dir.File("k.pub"), "-token",
           dir.File("t.json"), "h", "22"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kovra-cmd: No trusted Kovra servers configured\n");
}

// Runs kovra-cmd against a live test server. Each test has its own configuration path, and the
// runs within a test share it, so later steps see what earlier ones stored.
class CmdServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // Nothing in the fixture creates the kovra directory, so the first write of the configuration
    // has to cope with its absence.
    config_ = dir_.File("kovra/agent.json");
  }

  // The answers become the program's standard input, and the end of that string is the end of the
  // input for the prompt. With trust_ca the test server's CA is passed as SSL_CERT_FILE, which
  // makes it a system root for that run alone.
  CommandResult probe(const std::string& url, const std::string& answers, bool trust_ca = false) {
    std::vector<std::string> env;
    if (trust_ca) env.push_back("SSL_CERT_FILE=" + server_->CaPemPath());
    return cmd({"-command", "probe", "-kovra", url, "-config", config_}, answers, env);
  }

  agentutil::Configuration storedConfig() {
    auto config = agentutil::ReadConfig(config_);
    EXPECT_TRUE(config) << config.error().Message();
    return config.value_or(agentutil::Configuration{});
  }

  std::unique_ptr<testing::TestServer> server_;
  agenttest::TempDir dir_;
  std::string config_;
};

// One story in steps on the same configuration file, so their order matters: refuse, accept, add a
// second server, then probe the first again.
TEST_F(CmdServerTest, ProbePinsAnUntrustedServerAndStoresATrustedOneWithoutCertificate) {
  const std::string untrusted = server_->UntrustedUrl();
  const std::string leaf = agenttest::ReadFile(server_->UntrustedCertPemPath());

  // "n", then the end of the input: nothing is written.
  CommandResult no = probe(untrusted + "/", "maybe\nn\n");
  ASSERT_EQ(no.exit_code, 0) << no.err;
  EXPECT_THAT(no.out, HasSubstr("Kovra server '" + untrusted + "' certificate is untrusted\nServer TLS certificate:\n"));
  EXPECT_THAT(no.out, HasSubstr("Would you like to add this server to trusted servers? Y/N: "
                                "Would you like to add this server to trusted servers? Y/N: "));
  struct stat st {};
  EXPECT_NE(::stat(config_.c_str(), &st), 0);
  // With no input at all the question counts as declined: the status is still 0 and no file
  // appears.
  EXPECT_EQ(probe(untrusted, "").exit_code, 0);
  EXPECT_NE(::stat(config_.c_str(), &st), 0);

  // Trailing slashes on the URL and blanks around the answer are dropped, and a lower case y is
  // enough. The stored URL checked below has no slash at its end.
  CommandResult yes = probe(untrusted + "//", " y \n");
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  agentutil::Configuration config = storedConfig();
  ASSERT_EQ(config.TrustedServers.size(), 1u);
  EXPECT_EQ(config.TrustedServers[0].URL, untrusted);
  auto pinned = agentutil::DecodePEMCertificate(config.TrustedServers[0].TlsCert);
  auto expected = agentutil::DecodePEMCertificate(leaf);
  ASSERT_TRUE(pinned && expected);
  // Compares the decoded certificates, since the PEM text may differ in layout for the same
  // certificate.
  EXPECT_EQ(pinned->Der(), expected->Der());
  EXPECT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A server the system trusts goes first, without a certificate.
  CommandResult trusted = probe(server_->BaseUrl(), "Y\n", /*trust_ca=*/true);
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_THAT(trusted.out, HasSubstr("Kovra server '" + server_->BaseUrl() + "' uses trusted TLS certificate\n"));
  config = storedConfig();
  // The new server went in front of the pinned one, which moved to second place and was not
  // replaced.
  ASSERT_EQ(config.TrustedServers.size(), 2u);
  EXPECT_EQ(config.TrustedServers[0].URL, server_->BaseUrl());
  EXPECT_EQ(config.TrustedServers[0].TlsCert, "");

  // Probing the pinned one again confirms it without a question and moves it first.
  CommandResult again = probe(untrusted, "");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The probe's handshake report comes first.
  EXPECT_THAT(again.out, ::testing::EndsWith("rawCerts, 0 verifiedChains\nKovra server '" + untrusted +
                                              "' TLS certificate has been marked as trusted\n"));
  EXPECT_EQ(storedConfig().TrustedServers[0].URL, untrusted);
}

TEST_F(CmdServerTest, ProbeShowsBothCertificatesAndAsksBeforeReplacingAChangedOne) {
  agentutil::Configuration config;
  // Another certificate of the test server is stored under this URL, so the probe finds one that
  // differs from what the listener presents.
  config.TrustedServers.push_back({server_->UntrustedUrl(), agenttest::ReadFile(server_->CertPemPath())});
  config.TrustedServers.push_back({"https://other.test", ""});
  ASSERT_TRUE(agentutil::WriteConfig(config_, config));

  CommandResult keep = probe(server_->UntrustedUrl(), "");
  ASSERT_EQ(keep.exit_code, 0);
  // The mismatch goes to standard error, while both certificates and the question go to standard
  // output. Declining still ends with status 0.
  EXPECT_EQ(keep.err, "Kovra server '" + server_->UntrustedUrl() + "' TLS certificate does not match trusted certificate\n");
  EXPECT_THAT(keep.out, HasSubstr("Server TLS certificate:\n  Issuer\t"));
  EXPECT_THAT(keep.out, HasSubstr("\n\nTrusted certificate:\n  Issuer\t"));
  EXPECT_THAT(keep.out, HasSubstr("Would you like to replace the TLS certificate for the existing server? Y/N: "));
  // Compares the whole configuration, so neither the stored certificate nor the order of the
  // servers may have changed.
  EXPECT_EQ(storedConfig(), config);

  // Rebuilds the list so that the stale entry is no longer first. Renaming gives first, other; the
  // push gives first, other, stale; the erase leaves other, stale. The replaced entry then has to
  // move from second to first place.
  config.TrustedServers[0].URL = "https://first.test";
  config.TrustedServers.push_back({server_->UntrustedUrl(), agenttest::ReadFile(server_->CertPemPath())});
  config.TrustedServers.erase(config.TrustedServers.begin());
  ASSERT_TRUE(agentutil::WriteConfig(config_, config));
  CommandResult replace = probe(server_->UntrustedUrl(), "y\n");
  ASSERT_EQ(replace.exit_code, 0) << replace.err;
  agentutil::Configuration updated = storedConfig();
  // Still two entries: the certificate was exchanged within the existing one and no second entry
  // was added for the same URL.
  ASSERT_EQ(updated.TrustedServers.size(), 2u);
  EXPECT_EQ(updated.TrustedServers[0].URL, server_->UntrustedUrl());
  EXPECT_EQ(updated.TrustedServers[1].URL, "https://other.test");
  auto pinned = agentutil::DecodePEMCertificate(updated.TrustedServers[0].TlsCert);
  auto leaf = agentutil::DecodePEMCertificate(agenttest::ReadFile(server_->UntrustedCertPemPath()));
  ASSERT_TRUE(pinned && leaf);
  EXPECT_EQ(pinned->Der(), leaf->Der());
}

TEST_F(CmdServerTest, ProbeOfAPlainTcpListenerFails) {
  const std::string url = "https://127.0.0.1:" + std::to_string(server_->PlainTcpPort());
  // The y is ready on the input, but without a TLS handshake there is no certificate to accept, so
  // the run has to fail all the same.
  CommandResult r = probe(url, "y\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kovra-cmd: Failed to probe Kovra server '" + url + "' certificate\n");
}

TEST_F(CmdServerTest, FailedServerLogoutKeepsTheTokenFile) {
  agentutil::Configuration config;
  // The server is listed with its CA certificate, so both logout runs can connect although
  // SSL_CERT_FILE is unset.
  config.TrustedServers.push_back({server_->BaseUrl(), agenttest::ReadFile(server_->CaPemPath())});
  ASSERT_TRUE(agentutil::WriteConfig(config_, config));
  auto issued = server_->IssueToken("alice");
  ASSERT_TRUE(issued);
  const std::string token = dir_.File("kovra/token.json");
  // The refresh token is one the server really issued, so the second logout below can succeed with
  // it.
  agenttest::WriteFile(token, nlohmann::json{{"refresh_token", (*issued)["refresh_token"]}, {"cookie", ""}}.dump());
  ::chmod(token.c_str(), 0600);

  // The fault answers one logout request with status 500 and is then used up, so the next request
  // reaches the real handler.
  ASSERT_TRUE(server_->AddFault({{"path", "/auth/api/v1/logout"}, {"status", 500}, {"times", 1}}));
  // There is no -kovra here, so the server has to come from the stored configuration. Without one,
  // the same command ends with "Kovra base URL missing" in the table above.
  CommandResult failed = cmd({"-command", "logout", "-config", config_, "-token", token});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "kovra-cmd: failed to log out from Kovra server: http status 500\n");
  struct stat st {};
  // The file has to survive the failed request, because the token in it is needed to try the
  // logout again.
  EXPECT_EQ(::stat(token.c_str(), &st), 0);

  CommandResult done = cmd({"-command", "logout", "-kovra", server_->BaseUrl(), "-config", config_, "-token", token});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "Logged out\n");
  // Once the server has confirmed the logout, the token file is gone.
  EXPECT_NE(::stat(token.c_str(), &st), 0);
}

}  // namespace
}  // namespace kovra::cmdtest

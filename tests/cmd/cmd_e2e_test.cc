// kovra-cmd end to end: the real OpenSSH ssh and scp run kovra-cmd as their
// ProxyCommand; it logs in through a stand-in browser (fake_browser.py) at the
// test server, registers the user's key and relays through the server's
// bastion to a loopback sshd whose AuthorizedKeysCommand asks the test server
// for the keys the user registered.
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <iostream>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent/daemon_harness.h"
#include "tests/agent/sshd_harness.h"
#include "tests/support/run_command.h"
#include "tests/support/test_server.h"

namespace kovra::cmdtest {
namespace {

using ::testing::HasSubstr;
using testing::CommandOptions;
using testing::CommandResult;

// The same name goes into sshd's AuthorizedKeysCommand, the key lookups and the token calls, so
// they all concern one account. It is not the name ssh logs in with; that is me_.
constexpr const char* kUser = "alice";  // the test server's browser user

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
// st_mode 0100600 gives 0600. A failed stat gives -1, which no masked mode can equal, so a missing
// file fails a comparison instead of passing it.
int mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Every stat failure counts as absent, and links are followed, so a dangling link is absent too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A private folder under /run for the AuthorizedKeysCommand: sshd runs the
// command only when it and every folder above it belong to root and nobody
// else may write them (which rules out /tmp).
class RootOwnedDir {
 public:
  // A constructor cannot return an error: when mkdtemp fails, path_ stays empty, the caller has to
  // check path(), and the destructor removes nothing.
  RootOwnedDir() {
    char tmpl[] = "/run/kovra-akc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    // mkdtemp has replaced the X's in place and made the folder with mode 0700. The chmod opens it
    // for reading and entering, without which a runner other than root could not reach the script
    // inside.
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~RootOwnedDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each test gets its own server, key, config, browser script and sshd. ssh() and the scp test
// start kovra-cmd through the ProxyCommand option, while tests that need its own exit status and
// exact stderr run cmdArgs() directly. What happened is then read from three places: the
// browser.calls counter, the token file, and the server's control endpoint.
class CmdEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the server comes first because its URL and CA go into the config, the
  // browser script and sshd's command line, and the key comes before sshd because the branch
  // without root copies it into the options. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    auto server = testing::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    me_ = agenttest::CurrentUser();

    key_ = dir_.File("id_kovra");
    // The empty -N makes a key without a passphrase, which ssh can use unattended under BatchMode.
    ASSERT_EQ(agenttest::RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me@laptop", "-f",
                                     key_})
                  .status,
              0);
    // ssh-keygen writes the public half beside the private key with .pub added. The base name,
    // id_kovra.pub, is also the name the first test expects on the registration.
    pub_ = key_ + ".pub";
    config_ = dir_.File("agent.json");
    // The kovra folder is deliberately not made here: a token file found there after a login shows
    // that the program made the folder, and the -no-token test checks that it stays away.
    token_ = dir_.File("kovra/token.json");
    // The extra braces make trusted_servers an array with one object. tls_cert holds the text of
    // the certificate file, not its path.
    agenttest::WriteFile(config_, nlohmann::json{{"trusted_servers",
                                                  {{{"url", server_->BaseUrl()},
                                                    {"tls_cert", agenttest::ReadFile(server_->CaPemPath())}}}}}
                                      .dump());
    browser_ = writeBrowser("browser", "");

    agenttest::SshdOptions sshd;  // serves sftp, which scp uses
    if (::geteuid() == 0) {
      akc_dir_ = std::make_unique<RootOwnedDir>();
      ASSERT_FALSE(akc_dir_->path().empty()) << "cannot make a folder under /run";
      const std::string command = akc_dir_->path() + "/authorized_keys_command.py";
      std::filesystem::copy_file(std::string(KOVRA_TEST_SOURCE_DIR) + "/tests/server/authorized_keys_command.py",
                                 command);
      ::chmod(command.c_str(), 0755);
      // sshd needs a named user to run the command as; on a system without "nobody" the current
      // user takes that place.
      const std::string runner = ::getpwnam("nobody") != nullptr ? "nobody" : me_;
      // The arguments are fixed: the control URL and kUser, with no sshd token such as %u. That is
      // how a login as me_ is checked against the keys registered for alice.
      sshd.extra_config += "AuthorizedKeysCommand " + command + " " + server_->ControlUrl() + " " + kUser +
                           "\nAuthorizedKeysCommandUser " + runner + "\n";
    } else {
      // sshd runs an AuthorizedKeysCommand only from root-owned folders and as
      // another user: without root it trusts the key file itself.
      std::cout << "[ NOTE     ] not root: sshd reads the key from a file instead of asking the test server\n";
      // The key is trusted before any registration, so on this path a successful ssh does not show
      // that kovra-cmd registered it; the checks through registeredKeys() do. The loop strips the
      // newline that ends the .pub file, leaving the bare key line.
      sshd.authorized_keys = agenttest::ReadFile(pub_);
      while (!sshd.authorized_keys.empty() && sshd.authorized_keys.back() == '\n') sshd.authorized_keys.pop_back();
    }
    // Started last, since the options must be complete when sshd is constructed from them.
    sshd_ = std::make_unique<agenttest::Sshd>(sshd);
    ASSERT_TRUE(sshd_->ok()) << sshd_->Log();
  }

  // A stand-in browser that counts its calls and runs fake_browser.py with
  // the test CA (and `extra` options).
  std::string writeBrowser(const std::string& name, const std::string& extra) {
    // `extra` is pasted into the shell script as it stands, so it must bring its own quotes. The
    // call is recorded before exec and so counts even when the Python script fails. All output
    // goes to browser.log, which keeps it out of the caller's stdout, where a ProxyCommand carries
    // the SSH stream.
    const std::string path = dir_.File(name + ".sh");
    agenttest::WriteFile(path, "#!/bin/sh\necho called >> " + dir_.File("browser.calls") +
                                   "\nexec /usr/bin/python3 " + KOVRA_TEST_SOURCE_DIR +
                                   "/tests/server/fake_browser.py --cacert " + server_->CaPemPath() + " " + extra +
                                   " \"$@\" >> " + dir_.File("browser.log") + " 2>&1\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // One line is one call. The count runs over the whole test and all its browser scripts, so tests
  // compare it with running totals: 1, 1, 2 and 3 in the first one.
  int browserCalls() const {
    const std::string calls = agenttest::ReadFile(dir_.File("browser.calls"));
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }

  // The target host and port are left out: proxyCommand() adds %h %p, and direct callers append
  // the real values, which must come last. The program stays at index 0, which the -no-token test
  // relies on when it inserts its option at begin() + 1.
  std::vector<std::string> cmdArgs(const std::string& browser) const {
    return {KOVRA_CMD_PATH, "-kovra",     server_->BaseUrl(), "-browser",    browser,
            "-config",      config_,      "-token",           token_,        "-pub",
            pub_,           "-proxy-host", "127.0.0.1",       "-proxy-port", std::to_string(server_->BastionPort())};
  }

  std::string proxyCommand(const std::string& browser) const {
    std::string command;
    for (const std::string& word : cmdArgs(browser)) command += word + " ";
    return command + "%h %p";
  }

  // These options shut out the developer's own setup: no ssh config, no known hosts, no other
  // identities and no prompts. LogLevel=ERROR also hides ssh's notice about the new host key. The
  // port is missing because ssh spells it -p and scp -P.
  std::vector<std::string> sshOptions(const std::string& browser) const {
    return {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + key_, "-o",
            "LogLevel=ERROR", "-o", "ProxyCommand=" + proxyCommand(browser)};
  }

  CommandResult Run(const std::vector<std::string>& argv, std::string input = {}) {
    CommandOptions options;
    // Without this a running ssh agent could offer its own keys, and a certificate bundle named in
    // the environment could take part in the TLS check that the config's tls_cert is meant to
    // settle.
    options.unset_env = {"SSH_AUTH_SOCK", "SSL_CERT_FILE"};
    options.stdin_data = std::move(input);
    options.timeout = std::chrono::seconds(90);
    auto result = testing::RunCommand(argv, options);
    // ASSERT cannot be used in a function that returns a value, so these checks only record the
    // failure. A command that could not be run comes back as a default CommandResult, and the
    // caller goes on with that.
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(result.value_or(CommandResult{}).timed_out) << argv[0];
    return result.value_or(CommandResult{});
  }

  // An empty `browser` selects the normal one from SetUp. The result is that of ssh itself: its
  // exit code is the remote command's when the connection worked, and stderr also carries what
  // kovra-cmd printed as ProxyCommand.
  CommandResult ssh(const std::string& command, const std::string& browser = {}) {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-p", std::to_string(sshd_->port())};
    for (const std::string& o : sshOptions(browser.empty() ? browser_ : browser)) argv.push_back(o);
    argv.push_back(me_ + "@127.0.0.1");
    argv.push_back(command);
    return Run(argv);
  }

  // The user's registered keys, as the control endpoint lists them.
  nlohmann::json registeredKeys() {
    auto answer = server_->Control("GET", "/authorized_keys");
    EXPECT_TRUE(answer);
    // With exceptions turned off, a body that is not JSON gives a discarded value. That is no
    // object, so it ends as an empty array, just like a user who is not listed.
    auto keys = nlohmann::json::parse(answer.value_or(testing::HttpAnswer{}).body, nullptr, false);
    return keys.is_object() && keys.contains(kUser) ? keys[kUser] : nlohmann::json::array();
  }

  // The first two words of the public key line.
  std::string keyTypeAndBlob() {
    // The third word, the comment me@laptop, is dropped. Callers can then put another comment
    // behind the key, or find it in a registration whatever its comment is.
    std::istringstream words(agenttest::ReadFile(pub_));
    std::string type, blob;
    words >> type >> blob;
    return type + " " + blob;
  }

  // Members are destroyed in reverse order: sshd_ goes before akc_dir_, which holds the script it
  // runs, then the temporary folder, and last the server that the script asks.
  std::unique_ptr<testing::TestServer> server_;
  agenttest::TempDir dir_;
  std::unique_ptr<RootOwnedDir> akc_dir_;
  std::unique_ptr<agenttest::Sshd> sshd_;
  std::string me_, key_, pub_, config_, token_, browser_;
};

// The browser count tells which way each login took: it stays at 1 while the stored session works,
// and goes to 2 after the tokens are revoked and to 3 after logout.
TEST_F(CmdEndToEnd, LogsInOnceThenReusesTheStoredSessionUntilLogout) {
  CommandResult first = ssh("echo hello");
  ASSERT_EQ(first.exit_code, 0) << first.err << sshd_->Log() << agenttest::ReadFile(dir_.File("browser.log"));
  EXPECT_EQ(first.out, "hello\n");
  EXPECT_EQ(browserCalls(), 1);
  EXPECT_EQ(mode(token_), 0600);
  auto stored = nlohmann::json::parse(agenttest::ReadFile(token_), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_FALSE(stored["refresh_token"].get<std::string>().empty());
  EXPECT_FALSE(stored["cookie"].get<std::string>().empty());

  nlohmann::json keys = registeredKeys();
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_THAT(keys[0]["public_key"].get<std::string>(), HasSubstr(keyTypeAndBlob()));
  EXPECT_EQ(keys[0]["name"], "id_kovra.pub");
  EXPECT_THAT(keys[0]["comment"].get<std::string>(), ::testing::StartsWith("Registered by kovra-cmd"));

  // The stored refresh token is enough the second time.
  CommandResult second = ssh("echo again");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "again\n");
  EXPECT_EQ(browserCalls(), 1);

  // One the server no longer accepts needs the browser again.
  ASSERT_TRUE(server_->RevokeTokens(kUser));
  CommandResult revoked = ssh("echo revoked");
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked\n");
  EXPECT_EQ(browserCalls(), 2);

  // Logout gets neither -kovra nor -browser; the config and the token file have to be enough to
  // find the server and the session.
  std::vector<std::string> logout = {KOVRA_CMD_PATH, "-command", "logout", "-config", config_, "-token", token_};
  CommandResult out = Run(logout);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out\n");
  EXPECT_FALSE(exists(token_));
  // Deleting the file would only forget the session locally. The call log shows that the server
  // was asked to end it as well, and agreed.
  auto calls = server_->Calls();
  ASSERT_TRUE(calls);
  EXPECT_TRUE(std::any_of(calls->begin(), calls->end(),
                          [](const nlohmann::json& c) { return c["path"] == "/auth/api/v1/logout" && c["status"] == 200; }));
  // Logged out already: nothing to do, still a success.
  out = Run(logout);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out\n");

  CommandResult third = ssh("echo back");
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.out, "back\n");
  EXPECT_EQ(browserCalls(), 3);
}

TEST_F(CmdEndToEnd, RefresherKeepsTheTokenFileCurrentDuringALongRelay) {
  // This first run takes the browser login out of the way, so the measured one starts from a
  // stored refresh token.
  ASSERT_EQ(ssh("true").exit_code, 0);
  // Access tokens of 62 seconds are due for renewal 2 seconds after they
  // are issued; every renewal brings a new refresh token.
  ASSERT_TRUE(server_->PatchScenario({{"access_token_lifetime", 62}}));
  auto before = server_->Calls();
  ASSERT_TRUE(before);
  // Marks where the call log stands, so that the token requests of the first ssh are not counted
  // below; 0 stands for an empty log.
  const int since = before->empty() ? 0 : before->back()["seq"].get<int>();

  // The bound of 20 seconds leaves room for the 5 seconds of sleep and the connection, yet is far
  // below the 62 seconds a token lives, so a program waiting for the token to run out would fail
  // it.
  const auto start = std::chrono::steady_clock::now();
  // Five seconds is longer than the 2 seconds after which a token is due, so at least one renewal
  // falls inside the relay.
  CommandResult r = ssh("sleep 5; echo done");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  // The refresher stops with the relay: the program does not linger.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  auto calls = server_->Calls(since);
  ASSERT_TRUE(calls);
  std::vector<std::string> used;
  for (const auto& c : *calls) {
    if (c["path"] != "/auth/api/v1/oauth/token") continue;
    std::map<std::string, std::string> form;
    std::istringstream pairs(c.value("body", ""));
    // Splits a form body such as "grant_type=refresh_token&refresh_token=x" at each & and then at
    // the first =. Values are kept as sent, without percent-decoding.
    for (std::string pair; std::getline(pairs, pair, '&');) {
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos) form[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    // A field that is not in the body reads as an empty string here, so requests with another
    // grant, such as the exchange of a login code, are passed over.
    if (form["grant_type"] == "refresh_token") used.push_back(form["refresh_token"]);
  }
  // One renewal at the start, at least one more by the refresher.
  EXPECT_GE(used.size(), 2u);
  auto stored = nlohmann::json::parse(agenttest::ReadFile(token_), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  const std::string newest = stored["refresh_token"];
  // Each renewal spends one token and brings the next: if A and B were sent, the file must hold C.
  // Finding A or B would mean that a renewal was not written back, and the next run would need the
  // browser.
  EXPECT_EQ(std::count(used.begin(), used.end(), newest), 0) << "the file holds a refresh token already spent";
}

TEST_F(CmdEndToEnd, WithoutTokenFileNothingIsKeptOnDisk) {
  std::vector<std::string> argv = cmdArgs(browser_);
  // -token is still on the command line, so this also shows that -no-token wins over it.
  argv.insert(argv.begin() + 1, "-no-token");
  argv.push_back("127.0.0.1");
  argv.push_back(std::to_string(sshd_->port()));
  // Nothing is stored between the runs, so each one needs the browser and the count equals the run
  // number.
  for (int run = 1; run <= 2; ++run) {
    // No input: the tunnel is half-closed at once and sshd's banner comes back.
    CommandResult r = Run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::StartsWith("SSH-2.0-"));
    EXPECT_EQ(browserCalls(), run);
    // Not even the folder for the token file may be made.
    EXPECT_FALSE(exists(dir_.File("kovra")));
  }
}

// 90 seconds leaves about 30 for startup and login before the registration would fall to the
// limit, so a slow machine does not change the outcome.
TEST_F(CmdEndToEnd, RegistrationOfTheSameKeyWithMoreThan59SecondsLeftIsKept) {
  // The same key under another comment, with a minute and a half left.
  ASSERT_TRUE(server_->AddAuthorizedKey(kUser, keyTypeAndBlob() + " old laptop", 90));
  CommandResult kept = ssh("true");
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  nlohmann::json keys = registeredKeys();
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  // The comment tells the two apart: a replacement made from the .pub file would not say "old
  // laptop".
  EXPECT_THAT(keys[0]["public_key"].get<std::string>(), HasSubstr("old laptop"));
}

// 59 is the first value on the replacing side. Time only lowers it, so the test cannot drift to
// the other side while it runs.
TEST_F(CmdEndToEnd, RegistrationWith59SecondsLeftIsReplaced) {
  ASSERT_TRUE(server_->AddAuthorizedKey(kUser, keyTypeAndBlob() + " stale", 59));
  const std::string stale_id = registeredKeys().at(0)["id"];
  CommandResult renewed = ssh("true");
  ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
  nlohmann::json keys = registeredKeys();
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_NE(keys[0]["id"], stale_id);
  // The new registration must have a fresh lifetime, not the remaining one of the old. With one
  // key in the list and a changed id, the old entry is gone rather than kept beside the new.
  EXPECT_GT(keys[0]["expires_in"].get<int>(), 250);
  EXPECT_THAT(keys[0]["public_key"].get<std::string>(), ::testing::Not(HasSubstr("stale")));
}

TEST_F(CmdEndToEnd, ScpOf16MiBThroughTheBastionArrivesIntact) {
  std::string data(16u << 20, '\0');
  // The fixed seed gives the same 16777216 bytes on every run, so a failure can be repeated.
  std::mt19937_64 random(42);
  for (char& c : data) c = static_cast<char>(random());
  const std::string source = dir_.File("upload.bin");
  const std::string target = dir_.File("uploaded.bin");
  const std::string back = dir_.File("downloaded.bin");
  agenttest::WriteFile(source, data);
  // scp takes the port as -P; the other options are shared with ssh.
  std::vector<std::string> scp = {"/usr/bin/scp", "-q", "-P", std::to_string(sshd_->port())};
  for (const std::string& o : sshOptions(browser_)) scp.push_back(o);
  std::vector<std::string> up = scp;
  up.push_back(source);
  up.push_back(me_ + "@127.0.0.1:" + target);
  CommandResult sent = Run(up);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a mismatch.
  EXPECT_TRUE(agenttest::ReadFile(target) == data);
  // The upload sent the bulk from client to server; this sends it the other way through the relay.
  std::vector<std::string> down = scp;
  down.push_back(me_ + "@127.0.0.1:" + target);
  down.push_back(back);
  CommandResult fetched = Run(down);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_TRUE(agenttest::ReadFile(back) == data);
  EXPECT_EQ(browserCalls(), 1);
}

TEST_F(CmdEndToEnd, UnusableTokenFileIsReportedAndReplacedByANewLogin) {
  // A token the server really issued: in the 0644 case nothing but the file's mode can be the
  // reason to refuse it.
  auto issued = server_->IssueToken(kUser);
  ASSERT_TRUE(issued);
  const std::string valid =
      nlohmann::json{{"refresh_token", (*issued)["refresh_token"]}, {"cookie", ""}}.dump();
  struct Case {
    std::string content;
    int mode;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"{\"refresh_token\":\"krt_", 0600, "failed to decode token file"},
      {"\x01\x02garbage", 0600, "failed to decode token file"},
      {valid, 0644, "is accessible by other users"},
  };
  int calls = 0;
  for (const Case& c : cases) {
    // The program has not run yet on the first pass, so the folder must be made here; on later
    // passes it exists and the call does nothing.
    std::filesystem::create_directories(dir_.File("kovra"));
    agenttest::WriteFile(token_, c.content);
    ::chmod(token_.c_str(), c.mode);
    CommandResult r = ssh("echo ok");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_THAT(r.err, HasSubstr("Warning: ignoring stored session: "));
    EXPECT_THAT(r.err, HasSubstr(c.warning));
    // Every refused file costs exactly one login, after which the file is private and readable
    // JSON again.
    EXPECT_EQ(browserCalls(), ++calls) << c.content;
    EXPECT_EQ(mode(token_), 0600);
    EXPECT_TRUE(nlohmann::json::parse(agenttest::ReadFile(token_), nullptr, false).is_object());
  }
  // Cookies that cannot be imported are left out; the refresh token still
  // gives a session without the browser.
  agenttest::WriteFile(token_, nlohmann::json{{"refresh_token", (*issued)["refresh_token"]}, {"cookie", "!!"}}.dump());
  ::chmod(token_.c_str(), 0600);
  CommandResult cookies = ssh("echo ok");
  ASSERT_EQ(cookies.exit_code, 0) << cookies.err;
  EXPECT_THAT(cookies.err, HasSubstr("Warning: ignoring stored cookies: failed to import cookies: "));
  // `calls` is not raised here: the count stays at 3 from the loop, so the refresh token alone was
  // enough.
  EXPECT_EQ(browserCalls(), calls);

  // A file that another user planted is not used either.
  const passwd* nobody = ::getpwnam("nobody");
  // Only root may give a file away, so this part needs root as well as the user.
  if (nobody != nullptr && ::geteuid() == 0) {
    // Content form and mode are both acceptable, which leaves the owner as the only reason for the
    // refusal.
    agenttest::WriteFile(token_, valid);
    ::chmod(token_.c_str(), 0600);
    ASSERT_EQ(::chown(token_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    CommandResult r = ssh("echo ok");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("belongs to another user"));
    EXPECT_EQ(browserCalls(), ++calls);
    struct stat st {};
    ASSERT_EQ(::stat(token_.c_str(), &st), 0);
    // The new login must leave a file owned by the current user, not write into the planted one
    // and keep its owner.
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST_F(CmdEndToEnd, CallbackWithBadParametersEndsTheLogin) {
  struct Case {
    std::string query;
    std::string error;
  };
  // Each query has one thing wrong: no state, the code given twice, or a state that does not
  // match.
  const std::vector<Case> cases = {
      {"code={code}", "Received invalid parameters from browser"},
      {"code={code}&code={code}&state={state}", "Received invalid parameters from browser"},
      {"code={code}&state=not-the-state", "invalid OAUTH state"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The single quotes keep the browser script's shell from taking & as a command separator. The
    // counter gives each case a script of its own: bad0, bad1, bad2.
    const std::string browser = writeBrowser("bad" + std::to_string(n++), "--callback '" + c.query + "'");
    std::vector<std::string> argv = cmdArgs(browser);
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(sshd_->port()));
    CommandResult r = Run(argv);
    EXPECT_EQ(r.exit_code, 1) << c.query;
    EXPECT_EQ(r.err, "kovra-cmd: " + c.error + "\n") << c.query;
    EXPECT_EQ(r.out, "");
    // The login fails before any key is registered.
    EXPECT_TRUE(registeredKeys().empty());
  }
}

TEST_F(CmdEndToEnd, BastionRefusalIsCopiedToStandardError) {
  for (const auto& [status, reason] : {std::pair{403, "Forbidden"}, std::pair{407, "Proxy Authentication Required"}}) {
    // Both faults match every CONNECT, so the 403 from the first pass has to go before the 407 is
    // added.
    ASSERT_TRUE(server_->ClearFaults());
    ASSERT_TRUE(server_->AddFault({{"method", "CONNECT"},
                                   {"path", "*"},
                                   {"status", status},
                                   {"reason", reason},
                                   {"body", "bastion says no\n"}}));
    std::vector<std::string> argv = cmdArgs(browser_);
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(sshd_->port()));
    CommandResult r = Run(argv);
    EXPECT_EQ(r.exit_code, 1);
    // The bastion's body comes first and unchanged, then the program's own line. The body ends in
    // a newline, so the two do not run together. Stdout must stay empty, because ssh would read it
    // as the SSH stream.
    EXPECT_EQ(r.err, "bastion says no\nkovra-cmd: failed to connect to Kovra SSH Bastion: " + std::to_string(status) +
                         " " + reason + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kovra::cmdtest

// The whole road: kovra-agent-unix pinned to the test server, a login, the
// identities that ssh-add lists, ssh into a real loopback sshd with the CA's
// certificate, a principal key signed by the CA, and the logout.
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"
#include "tests/agent/sshd_harness.h"
#include "tests/support/test_server.h"

namespace kovra::agenttest {
namespace {

const Bytes kSuccess = Frame(6, U32(0));

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestServerOptions options;
    const std::string me = CurrentUser();
    options.scenario = {
        {"users",
         {{"alice",
           {{"password", "alice-test-password"},
            {"unix_account", me},
            {"roles", {"role-admin", "role-dev"}},
            {"aws_roles", {"aws-one"}}}},
          {"bob",
           {{"password", "bob-test-password"},
            {"unix_account", me},
            {"roles", {"role-dev"}},
            {"aws_roles", nlohmann::json::array()},
            {"challenges",
             {{{"instruction", "Multi-factor authentication"},
               {"challenge", "Verification code: "},
               {"echo", false},
               {"answer", "123456"}}}}}}}}};
    options.scenario["aws_roles"] = {{{"id", "aws-one"},
                                      {"name", "aws-one"},
                                      {"arn", "arn:aws:iam::111111111111:role/one"},
                                      {"description", "One account"}}};
    auto server = testing::TestServer::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);

    nlohmann::json config = {
        {"trusted_servers", {{{"url", server_->BaseUrl()}, {"tls_cert", ReadFile(server_->CaPemPath())}}}}};
    WriteFile(dir_.File("agent.json"), config.dump());
    DaemonOptions o;
    o.args = {"-d", "-config", dir_.File("agent.json"), "-aws-credentials-file", dir_.File("aws")};
    o.set_env["TMPDIR"] = dir_.path();
    o.args.insert(o.args.begin(), "-s");
    daemon_ = std::make_unique<Daemon>(o);
    daemon_->WaitForStdoutLines(5);
    ASSERT_FALSE(daemon_->AgentSocket().empty()) << daemon_->Stderr();
  }

  std::string socket() const { return daemon_->AgentSocket(); }

  CommandResult sshAddList() {
    return RunCommand({"/usr/bin/ssh-add", "-l"}, {{"SSH_AUTH_SOCK", socket()}});
  }

  TempDir dir_;
  std::unique_ptr<testing::TestServer> server_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(AgentEndToEnd, LoginSshWithCertificateAndPrincipalKeyThenLogout) {
  AgentClient c(socket());
  ASSERT_EQ(c.Call(126, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);

  // ssh-add lists the certificate, the principal keys, the ephemeral key.
  CommandResult listed = sshAddList();
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> lines;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u) << listed.out;
  EXPECT_NE(lines.front().find("Kovra SSH certificate"), std::string::npos) << listed.out;
  EXPECT_NE(lines.back().find("Kovra SSH ephemeral key"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Shared RSA principal key"), std::string::npos) << listed.out;

  // The RSA principal key's public line, from an identities answer.
  std::string principal_line;
  {
    ReplyReader r(c.Call(11));
    ASSERT_EQ(r.type, 12);
    const uint32_t n = r.U32();
    for (uint32_t i = 0; i < n; ++i) {
      const std::string blob = r.String();
      const std::string comment = r.String();
      if (comment == "Shared RSA principal key") {
        TempDir tmp;
        // ssh-keygen turns the blob into a key line via an RFC 4716 file.
        static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string enc;
        size_t j = 0;
        for (; j + 2 < blob.size(); j += 3) {
          const uint32_t v = (uint8_t(blob[j]) << 16) | (uint8_t(blob[j + 1]) << 8) | uint8_t(blob[j + 2]);
          enc += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], b64[v & 63]};
        }
        if (j + 1 == blob.size()) {
          const uint32_t v = uint8_t(blob[j]) << 16;
          enc += {b64[v >> 18], b64[(v >> 12) & 63], '=', '='};
        } else if (j + 2 == blob.size()) {
          const uint32_t v = (uint8_t(blob[j]) << 16) | (uint8_t(blob[j + 1]) << 8);
          enc += {b64[v >> 18], b64[(v >> 12) & 63], b64[(v >> 6) & 63], '='};
        }
        principal_line = "ssh-rsa " + enc;
      }
    }
  }
  ASSERT_FALSE(principal_line.empty());

  {  // sshd trusting the test CA: the certificate logs in.
    Sshd sshd({server_->SshCaPublicKey(), ""});
    ASSERT_TRUE(sshd.ok()) << sshd.Log();
    CommandResult ssh = RunSsh(socket(), sshd.port(), "echo kovra-cert-ok");
    EXPECT_EQ(ssh.status, 0) << ssh.err << sshd.Log();
    EXPECT_EQ(ssh.out, "kovra-cert-ok\n");
  }
  {  // sshd authorizing only the principal key: the CA signs.
    Sshd sshd({"", principal_line});
    ASSERT_TRUE(sshd.ok()) << sshd.Log();
    auto before = server_->State();
    CommandResult ssh = RunSsh(socket(), sshd.port(), "echo kovra-principal-ok");
    EXPECT_EQ(ssh.status, 0) << ssh.err << sshd.Log();
    EXPECT_EQ(ssh.out, "kovra-principal-ok\n");
    auto after = server_->State();
    ASSERT_TRUE(before && after);
    EXPECT_GT((*after)["sign_requests"].size(), (*before)["sign_requests"].size());
  }

  // Logout: nothing listed, ssh refused.
  EXPECT_EQ(c.Call(127), kSuccess);
  CommandResult empty = sshAddList();
  EXPECT_NE(empty.status, 0);
  EXPECT_NE(empty.out.find("no identities"), std::string::npos) << empty.out;
  Sshd sshd({server_->SshCaPublicKey(), ""});
  ASSERT_TRUE(sshd.ok());
  CommandResult refused = RunSsh(socket(), sshd.port(), "echo should-not-run");
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  // The login notice went to the daemon's standard error.
  EXPECT_NE(daemon_->Stderr().find("you are not logged in."), std::string::npos);
}

TEST_F(AgentEndToEnd, LoginWithChallengeAndStatus) {
  AgentClient c(socket());
  ReplyReader challenge(c.Call(126, Cat({Str("bob"), Str("bob-test-password")})));
  ASSERT_EQ(challenge.type, 134);
  EXPECT_EQ(challenge.String(), "Multi-factor authentication");
  EXPECT_EQ(challenge.String(), "Verification code: ");
  EXPECT_EQ(challenge.Byte(), 0);
  EXPECT_TRUE(challenge.AtEnd());
  {  // still logged out until the answer
    ReplyReader status(c.Call(142));
    status.String();
    status.String();
    status.String();
    EXPECT_TRUE(status.String().starts_with("logged out"));
  }
  EXPECT_EQ(c.Call(135, Str("123456")), kSuccess);
  ReplyReader status(c.Call(142));
  EXPECT_EQ(status.String(), server_->BaseUrl());
  EXPECT_FALSE(status.String().starts_with("("));
  EXPECT_EQ(status.String(), "31.0");
  EXPECT_EQ(status.String(), "logged in");
  EXPECT_EQ(status.String(), "bob");

  // Roles listed with the selected one flagged; an unknown role refused.
  EXPECT_EQ(c.Call(138, Str("developers")), Frame(6, Str("developers")));
  ReplyReader roles(c.Call(136, Cat({U32(0), U32(0xffffffff)})));
  ASSERT_EQ(roles.type, 137);
  bool flagged = false;
  while (!roles.AtEnd()) {
    const std::string name = roles.String();
    if (roles.Byte() == 1) flagged = name == "developers";
  }
  EXPECT_TRUE(flagged);
  EXPECT_EQ(c.Call(138, Str("no-such-role")), Frame(5, Str("Unknown role")));
  // The trace names the user; the password and the answer never show up.
  const std::string trace = daemon_->Stderr();
  EXPECT_NE(trace.find("<SSH2_AGENTC_LOGIN: bob\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("bob-test-password"), std::string::npos);
  EXPECT_EQ(trace.find("123456"), std::string::npos);
}

// On the far side of `ssh -A`, the forwarded agent lists and signs (a
// second ssh from there logs in with the certificate) but refuses the
// requests that would change or reveal the user's session; the local
// connection keeps them.
TEST_F(AgentEndToEnd, ForwardedAgentListsAndSignsButKeepsTheSession) {
  AgentClient c(socket());
  ASSERT_EQ(c.Call(126, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);
  Sshd sshd({server_->SshCaPublicKey(), ""});
  ASSERT_TRUE(sshd.ok()) << sshd.Log();

  const std::string ssh_options =
      "-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o IdentityFile=/dev/null "
      "-o LogLevel=ERROR -p " + std::to_string(sshd.port()) + " " + CurrentUser() + "@127.0.0.1";
  // Sends requests on $SSH_AUTH_SOCK and prints each reply's type and text.
  const std::string probe =
      "import os, socket, struct\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(os.environ['SSH_AUTH_SOCK'])\n"
      "def call(t, p=b''):\n"
      "    s.sendall(struct.pack('>I', len(p) + 1) + bytes([t]) + p)\n"
      "    n = struct.unpack('>I', s.recv(4, socket.MSG_WAITALL))[0]\n"
      "    return s.recv(n, socket.MSG_WAITALL)\n"
      "def text(b):\n"
      "    return struct.pack('>I', len(b)) + b\n"
      "for name, t, p in [('status', 142, b''), ('logout', 127, b''), ('role', 138, text(b'role-dev')),\n"
      "                   ('reload', 192, text(b'/nonexistent.json'))]:\n"
      "    r = call(t, p)\n"
      "    print(name, r[0], r[5:].decode(errors='replace'))\n"
      "r = call(11)\n"
      "print('identities', r[0], struct.unpack('>I', r[1:5])[0] > 0)\n";
  WriteFile(dir_.File("probe.py"), probe);
  const std::string far_side = "ssh-add -l | grep -c 'Kovra SSH certificate'; /usr/bin/python3 " +
                               dir_.File("probe.py") + "; ssh " + ssh_options + " echo inner-ok";
  CommandResult ssh = RunCommand({"/usr/bin/ssh", "-A", "-F", "/dev/null", "-p", std::to_string(sshd.port()), "-o",
                                  "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-o", "PasswordAuthentication=no", "-o",
                                  "KbdInteractiveAuthentication=no", "-o", "IdentityFile=/dev/null", "-o",
                                  "LogLevel=ERROR", CurrentUser() + "@127.0.0.1", far_side},
                                 {{"SSH_AUTH_SOCK", socket()}});
  EXPECT_EQ(ssh.status, 0) << ssh.out << ssh.err << sshd.Log();
  EXPECT_EQ(ssh.out,
            "1\n"
            "status 5 Not allowed on a forwarded connection\n"
            "logout 5 Not allowed on a forwarded connection\n"
            "role 5 Not allowed on a forwarded connection\n"
            "reload 5 Not allowed on a forwarded connection\n"
            "identities 12 True\n"
            "inner-ok\n")
      << ssh.err;

  // The local connection is untouched: still logged in, still in charge.
  ReplyReader status(c.Call(142));
  ASSERT_EQ(status.type, 143);
  for (int i = 0; i < 3; ++i) status.String();
  EXPECT_EQ(status.String(), "logged in");
  EXPECT_EQ(c.Call(127), kSuccess);
}

TEST_F(AgentEndToEnd, AwsRoleSelectionNeedsTheCredentialsFile) {
  AgentClient login(socket());
  ASSERT_EQ(login.Call(126, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);
  // Clearing when nothing is selected changes nothing and keeps the connection.
  EXPECT_EQ(login.Call(144, Str("")), kSuccess);
  // No credentials file: the failure carries the file's error, the
  // connection ends, and the selection that failed is not kept.
  const Bytes refused = login.Call(144, Str("aws-one"));
  ReplyReader r(refused);
  ASSERT_EQ(r.type, 5) << Hex(refused);
  const std::string text = r.String();
  EXPECT_NE(text.find(dir_.File("aws")), std::string::npos) << text;
  EXPECT_TRUE(login.Closed());
  EXPECT_NE(daemon_->Stderr().find(text + "\n"), std::string::npos);
  AgentClient again(socket());
  const auto selected_aws_role = [&] {
    ReplyReader roles(again.Call(145, Cat({U32(0), U32(10)})));
    EXPECT_EQ(roles.type, 146);
    std::string selected;
    while (roles.type == 146 && !roles.AtEnd()) {
      const std::string name = roles.String();
      if (roles.Byte() == 1) selected = name;
    }
    return selected;
  };
  EXPECT_EQ(selected_aws_role(), "");

  // With the file the selection holds; once the file is gone, logout and
  // login (which clear the selection) still succeed on a connection that
  // stays open.
  WriteFile(dir_.File("aws"), "");
  ASSERT_EQ(ReplyReader(again.Call(144, Str("aws-one"))).type, 6);
  EXPECT_TRUE(selected_aws_role().starts_with("aws-one|"));
  // (the background fetch has written its block before the file goes)
  for (int i = 0; i < 100 && ReadFile(dir_.File("aws")).empty(); ++i) ::usleep(50000);
  ASSERT_FALSE(ReadFile(dir_.File("aws")).empty());
  ASSERT_EQ(::unlink(dir_.File("aws").c_str()), 0);
  EXPECT_EQ(again.Call(127), kSuccess);
  EXPECT_EQ(again.Call(126, Cat({Str("alice"), Str("alice-test-password")})), kSuccess);
  EXPECT_EQ(selected_aws_role(), "");
}

}  // namespace
}  // namespace kovra::agenttest

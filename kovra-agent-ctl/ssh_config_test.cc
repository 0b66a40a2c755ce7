/*
 * Checks the generated OpenSSH configuration by searching its text for expected blocks, and
 * SplitTarget by its parts. The fixtures are built by host() and rendered with the sockets in
 * kSockets unless a test is about the socket paths themselves. Together the cases cover the two
 * ways a target can go: into a Host block with a unique alias, or into the refused list with its
 * reason.
 */
#include "kovra-agent-ctl/ssh_config.h"

#include <gtest/gtest.h>

namespace kovra::ctl {
namespace {

using agent::TargetAccount;
using agent::TargetHostEntry;

// Agent socket first, proxy socket second; with the proxy set, relay targets are accepted.
const SshConfigOptions kSockets{"/run/user/1000/kovra/agent.sock", "/run/user/1000/kovra/proxy.sock"};

// Builds one host entry with an account per target text. The other account fields are fixed, as
// RenderSshConfig reads only the account's name.
TargetHostEntry host(std::string name, std::vector<std::string> targets) {
  TargetHostEntry host{std::move(name), {}};
  for (auto& t : targets) host.accounts.push_back(TargetAccount{std::move(t), false, {"dev"}});
  return host;
}

TEST(SshConfigTest, DirectAndRelayTargetsGetTheirBlocks) {
  auto out = RenderSshConfig({host("web01", {"alice@10.0.0.5:2222"}), host("db01", {"ops@relay1/10.9.9.9"})},
                             kSockets);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(out->refused.empty());
  const std::string& text = out->text;
  EXPECT_NE(text.find("\nHost web01\n"
                      "  HostName 10.0.0.5\n"
                      "  User alice\n"
                      "  Port 2222\n"
                      "  IdentityAgent /run/user/1000/kovra/agent.sock\n"
                      "Match originalhost web01 exec \"SSH_AUTH_SOCK=/run/user/1000/kovra/agent.sock "
                      "kovra-agent-ctl target set 'alice@10.0.0.5:2222'\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nHost db01\n"
                      "  HostName relay1/10.9.9.9\n"
                      "  User ops\n"
                      "  Port 22\n"
                      "  IdentityAgent /run/user/1000/kovra/agent.sock\n"
                      "  ProxyCommand kovra-nc -x /run/user/1000/kovra/proxy.sock %h %p\n"
                      "Match originalhost db01 exec"),
            std::string::npos)
      << text;
  // The closing "Host *" ends the last Match block, so lines that follow the text are not bound to
  // one target.
  EXPECT_TRUE(text.ends_with("\nHost *\n"));
}

TEST(SshConfigTest, AliasesAreValidAndUniqueWithoutRegardToCase) {
  auto out = RenderSshConfig({host("web01", {"alice@10.0.0.5", "root@10.0.0.5", "alice@10.0.0.6"}),
                              host("Web01 (old) *", {"bob@10.0.0.6"}),
                              host("web01-old", {"carol@10.0.0.7"}),
                              host("-x!", {"dan@10.0.0.8"}),
                              host("", {"erin@10.0.0.9"})},
                             kSockets);
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> aliases;
  // The search string is six characters long, so the alias starts at at + 6. The closing "Host *"
  // is found too and shows up as the last alias.
  for (size_t at = out->text.find("\nHost "); at != std::string::npos; at = out->text.find("\nHost ", at + 1)) {
    const size_t start = at + 6;
    aliases.push_back(out->text.substr(start, out->text.find('\n', start) - start));
  }
  // Three targets share web01, so each gets its user appended, and the second web01-alice becomes
  // web01-alice-2. "Web01 (old) *" shrinks to Web01-old, because runs of replaced characters give
  // one dash and the trailing dash is dropped; it equals web01-old but for case, so both take the
  // user. "-x!" leaves x, and an empty name falls back to kovra-target.
  EXPECT_EQ(aliases, (std::vector<std::string>{"web01-alice", "web01-root", "web01-alice-2", "Web01-old-bob",
                                               "web01-old-carol", "x", "kovra-target", "*"}));
}

// Server-supplied text never becomes a directive of its own, an option or a
// shell word: such targets are left out and named.
TEST(SshConfigTest, HostileNamesAreRefused) {
  // Each entry breaks one rule: a forbidden character or leading dash in user, host or relay, a
  // port outside 1 to 65535, or a missing user.
  const std::vector<std::string> hostile = {
      "alice@10.0.0.5\n  ProxyCommand touch /tmp/owned",
      "alice@evil host",
      "alice@host#comment",
      "alice@\"quoted\"",
      "alice@host%h",
      "alice@host'x",
      "alice@-oProxyCommand=x",
      "al ice@10.0.0.5",
      "al\"ice@10.0.0.5",
      "-oProxyCommand=x@10.0.0.5",
      "alice@rel ay/10.0.0.5",
      "alice@10.0.0.5:0",
      "alice@10.0.0.5:70000",
      "noatsign",
      "alice@$(reboot)",
      "alice@host;reboot",
  };
  auto out = RenderSshConfig({host("evil\nProxyCommand touch /tmp/owned", hostile)}, kSockets);
  ASSERT_TRUE(out.has_value());
  // Equal counts mean that no entry was accepted, so the text holds just its header and the
  // closing block.
  EXPECT_EQ(out->refused.size(), hostile.size()) << out->text;
  EXPECT_EQ(out->text.find("Host evil"), std::string::npos);
  EXPECT_EQ(out->text.find("touch"), std::string::npos);
  // The newline appears as a backslash and an n, which keeps each refusal on one line.
  EXPECT_EQ(out->refused[0], "\"alice@10.0.0.5\\n  ProxyCommand touch /tmp/owned\": unsupported characters in the host name");

  // The host's own name only shapes the alias.
  auto renamed = RenderSshConfig({host("evil\nProxyCommand touch /tmp/owned", {"alice@10.0.0.5"})}, kSockets);
  ASSERT_TRUE(renamed.has_value());
  // The same host name is harmless as an alias: the newline and the blanks turn into dashes, and
  // the blank and slash before "tmp" merge into one.
  EXPECT_NE(renamed->text.find("\nHost evil-ProxyCommand-touch-tmp-owned\n"), std::string::npos) << renamed->text;
}

TEST(SshConfigTest, SocketPathsMustBeSafeAndRelaysNeedTheProxy) {
  // Socket paths are checked before the hosts, so an empty host list is enough here. The four
  // cases are a relative path, a blank, a percent sign, and "${" in the proxy path; an empty proxy
  // path is allowed.
  EXPECT_FALSE(RenderSshConfig({}, {"relative/agent.sock", ""}).has_value());
  EXPECT_FALSE(RenderSshConfig({}, {"/tmp/a b/agent.sock", ""}).has_value());
  EXPECT_FALSE(RenderSshConfig({}, {"/tmp/%d/agent.sock", ""}).has_value());
  EXPECT_FALSE(RenderSshConfig({}, {"/tmp/agent.sock", "/tmp/${HOME}/proxy"}).has_value());

  auto out = RenderSshConfig({host("db01", {"ops@relay1/10.9.9.9", "ops@10.9.9.10"})}, {"/tmp/agent.sock", ""});
  ASSERT_TRUE(out.has_value());
  // Without a proxy socket only the relay target is dropped; the direct one on the same host is
  // still written.
  EXPECT_EQ(out->refused, (std::vector<std::string>{"\"ops@relay1/10.9.9.9\": KOVRA_AGENT_PROXY is not defined"}));
  // Refused targets do not count towards a shared name, so the alias stays db01 without the user.
  EXPECT_NE(out->text.find("\nHost db01\n  HostName 10.9.9.10\n"), std::string::npos) << out->text;
}

TEST(TargetTextTest, SplitTarget) {
  const TargetParts relay = SplitTarget("ops@relay1/10.9.9.9:2222");
  EXPECT_EQ(relay.user, "ops");
  EXPECT_EQ(relay.relay, "relay1");
  EXPECT_EQ(relay.host, "10.9.9.9");
  EXPECT_EQ(relay.port, "2222");
  // The brackets keep the address's colons apart from the port and are gone from the host part.
  const TargetParts v6 = SplitTarget("root@[fe80::1]:22");
  EXPECT_EQ(v6.host, "fe80::1");
  EXPECT_EQ(v6.port, "22");
  // Without an "@" the user is empty, which is the first thing RenderSshConfig refuses.
  EXPECT_EQ(SplitTarget("web01").user, "");
}

}  // namespace
}  // namespace kovra::ctl

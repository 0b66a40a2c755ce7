// The Windows agent's pure pieces: PuTTY session values, and the dialogs'
// texts and lists.
#include <gtest/gtest.h>

#include "kovra-agent-windows/dialog_model.h"
#include "kovra-agent-windows/putty_session.h"

namespace kovra::agentwin {
namespace {

using Words = std::vector<std::string>;

// The session name keeps the host text as given, port included, while host_name loses the port and
// the IPv6 brackets. Port 0100 is octal, so 1 * 64 = 64. 99999999999 does not fit in 32 bits and
// falls back to 22, as does a host without a port.
TEST(PuttySession, ValuesFromTheTarget) {
  struct Case {
    std::string host, session_name, host_name;
    uint32_t port;
  } cases[] = {
      {"[fe80::1]:2222", "admin@[fe80::1]:2222", "fe80::1", 2222},
      {"web01", "admin@web01", "web01", 22},
      {"10.0.0.5:2200", "admin@10.0.0.5:2200", "10.0.0.5", 2200},
      {"relay/10.0.0.5:2022", "admin@relay/10.0.0.5:2022", "relay/10.0.0.5", 2022},
      {"web01:0100", "admin@web01:0100", "web01", 64},  // a leading 0 reads as octal
      {"web01:089", "admin@web01:089", "web01", 22},    // not octal: the default
      {"web01:99999999999", "admin@web01:99999999999", "web01", 22},
  };
  for (const Case& c : cases) {
    agent::TargetInfo target;
    target.user_name = "admin";
    target.host_name = c.host;
    const PuttySession s = SessionForTarget(target);
    EXPECT_EQ(s.name, c.session_name);
    EXPECT_EQ(s.host_name, c.host_name) << c.host;
    EXPECT_EQ(s.port, c.port) << c.host;
    EXPECT_EQ(s.user_name, "admin");
  }
}

// Surrounding spaces are trimmed first, then the closing mark is added unless it is already there.
// Empty text therefore becomes the mark alone.
TEST(DialogModel, ChallengeTexts) {
  EXPECT_EQ(MfaInstructionText("  Enter the code "), "Enter the code.");
  EXPECT_EQ(MfaInstructionText("Done."), "Done.");
  EXPECT_EQ(MfaInstructionText(""), ".");
  EXPECT_EQ(MfaChallengeText(" Code "), "Code:");
  EXPECT_EQ(MfaChallengeText("Code: "), "Code:");
  EXPECT_EQ(MfaChallengeText(""), ":");
}

// The label is the URL's host, with the port when there is one; text that is no URL is shown
// unchanged. The bare word "kovra" counts as no server, just like an empty endpoint.
TEST(DialogModel, ServerLabelAndNoServer) {
  EXPECT_EQ(ServerLabel("https://kovra.example.com/base"), "kovra.example.com");
  EXPECT_EQ(ServerLabel("https://127.0.0.1:8443"), "127.0.0.1:8443");
  EXPECT_EQ(ServerLabel("not a url"), "not a url");
  EXPECT_TRUE(IsNoServer(""));
  EXPECT_TRUE(IsNoServer("kovra"));
  EXPECT_FALSE(IsNoServer("https://kovra"));
}

TEST(DialogModel, ProbeStatusTexts) {
  using S = httpsprobe::HttpsProbeStatus;
  EXPECT_EQ(ProbeStatusText(S::kUnknown), "");
  EXPECT_EQ(ProbeStatusText(S::kOK), "HTTPS connection OK");
  EXPECT_EQ(ProbeStatusText(S::kUnknownCA), "HTTPS with untrusted certificate");
  EXPECT_EQ(ProbeStatusText(S::kHTTP), "Plaintext connection");
  EXPECT_EQ(ProbeStatusText(S::kTCP), "Non-HTTP server reachable");
  EXPECT_EQ(ProbeStatusText(S::kError), "Connection error");
}

// Role and target lists start with "-", the entry for no choice, so real entries are shifted by
// one: "ops" is the second role and has index 2. A selection that is not in the list falls back to
// 0.
TEST(DialogModel, ConnectionLists) {
  const std::vector<agent::RoleInfo> roles = {{"1", "dev", ""}, {"2", "ops", ""}};
  const std::vector<agent::HostInfo> hosts = {
      {"web", {{"h1", "web01", "root", {"dev"}}, {"h1", "web01", "app", {"ops"}}}},
      {"db", {{"h2", "db01:2222", "root", {"dev", "ops"}}}},
  };
  ComboList role_list = RoleList(roles, "ops");
  EXPECT_EQ(role_list.entries, (Words{"-", "dev", "ops"}));
  EXPECT_EQ(role_list.selected, 2);
  EXPECT_EQ(RoleList(roles, "gone").selected, 0);

  // An empty role does not filter. Entries follow the order of the hosts, then of the logins
  // within each host.
  ComboList all = TargetList(hosts, "", "app@web01");
  EXPECT_EQ(all.entries, (Words{"-", "root@web01", "app@web01", "root@db01:2222"}));
  EXPECT_EQ(all.selected, 2);
  // app@web01 is granted only by "ops" and drops out, while root@db01:2222 lists both roles and
  // stays.
  ComboList dev = TargetList(hosts, "dev", "app@web01");
  EXPECT_EQ(dev.entries, (Words{"-", "root@web01", "root@db01:2222"}));
  EXPECT_EQ(dev.selected, 0) << "a target the role does not grant is no longer selected";

  // The client list has no "-" entry, so index 0 is already a real client.
  EXPECT_EQ(ClientList({"PuTTY", "PSFTP"}, "").selected, 0);
  EXPECT_EQ(ClientList({"PuTTY", "PSFTP"}, "PSFTP").selected, 1);
  EXPECT_EQ(ChoiceFromEntry("-"), "");
  EXPECT_EQ(ChoiceFromEntry("dev"), "dev");
}

// http and https endpoints are kept, as is the bare "kovra". Another scheme is replaced by https
// with host and path retained, and an unclosed IPv6 bracket is an error.
TEST(DialogModel, EndpointToStore) {
  EXPECT_EQ(*EndpointToStore("kovra"), "kovra");
  EXPECT_EQ(*EndpointToStore("https://k.example.com"), "https://k.example.com");
  EXPECT_EQ(*EndpointToStore("http://k.example.com:8080"), "http://k.example.com:8080");
  EXPECT_EQ(*EndpointToStore("ftp://k.example.com/x"), "https://k.example.com/x");
  EXPECT_FALSE(EndpointToStore("https://[bad").has_value());
}

}  // namespace
}  // namespace kovra::agentwin

/*
 * Pins the exact JSON text of the three listings and the status, including key order, the closing
 * line end, empty lists and the replacement of bad UTF-8. Reordering or renaming a key in the
 * builders fails these tests.
 */
#include "kovra-agent-ctl/json_output.h"

#include <gtest/gtest.h>

namespace kovra::ctl {
namespace {

// The shapes are a promise to scripts: compared as whole texts.
TEST(JsonOutputTest, ListingShapes) {
  EXPECT_EQ(RolesJson({"developers", "power users"}, "power users"),
            R"({"roles":[{"name":"developers","selected":false},{"name":"power users","selected":true}]})"
            "\n");
  EXPECT_EQ(RolesJson({}, ""), "{\"roles\":[]}\n");
  // The second entry has no bar: its name is the whole text and its description is empty, not
  // null.
  EXPECT_EQ(AWSRolesJson({"dev-account|Development account", "bare"}, "bare"),
            R"({"aws_roles":[{"name":"dev-account","description":"Development account","selected":false},)"
            R"({"name":"bare","description":"","selected":true}]})"
            "\n");
  // The flag in the middle of each account differs between the two but has no key in the expected
  // text.
  const std::vector<agent::TargetHostEntry> hosts = {
      {"local01", {{"me@127.0.0.1:2200", true, {"developers", "admins"}}}},
      {"relayed01", {{"ops@relay1/10.9.9.9", false, {}}}}};
  EXPECT_EQ(TargetsJson(hosts, "me@127.0.0.1:2200"),
            R"({"hosts":[{"name":"local01","targets":[{"name":"me@127.0.0.1:2200","user":"me","host":"127.0.0.1",)"
            R"("port":2200,"relay":"","roles":["developers","admins"],"selected":true}]},)"
            R"({"name":"relayed01","targets":[{"name":"ops@relay1/10.9.9.9","user":"ops","host":"10.9.9.9",)"
            R"("port":null,"relay":"relay1","roles":[],"selected":false}]}]})"
            "\n");
}

TEST(JsonOutputTest, StatusShapeAndBadUtf8) {
  AgentStatus status;
  status.AgentVersion = "31.0";
  status.Server = "https://kovra.example";
  status.LoginStatus = "logged in";
  // The byte 0xFF cannot occur in UTF-8. It must come out as EF BF BD, which is U+FFFD; those
  // bytes sit in an ordinary literal below because raw strings do not process escapes.
  status.Username = "al\xff";
  EXPECT_EQ(StatusJson(status, "/tmp/agent.sock"),
            R"({"agent_version":"31.0","server":"https://kovra.example","server_version":"",)"
            R"("login_status":"logged in","user_name":"al)"
            "\xef\xbf\xbd"
            R"(","target":"","role":"","agent_socket":"/tmp/agent.sock"})"
            "\n");
}

}  // namespace
}  // namespace kovra::ctl

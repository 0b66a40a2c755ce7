// Reply decoding of the control tool: what it keeps from each reply, and
// which malformed replies it refuses.
#include "kovra-agent-ctl/agent_client.h"

#include <gtest/gtest.h>

#include "secsh/agent/messages.h"
#include "secsh/buffer.h"

namespace kovra::ctl {
namespace {

// The payload of a frame built by the agent's own reply encoders.
std::vector<uint8_t> payloadOf(const std::vector<uint8_t>& frame) {
  // Skips the four length bytes and the type byte, which the client has already taken off when it
  // calls a decoder. The frame must have at least these five bytes.
  return std::vector<uint8_t>(frame.begin() + 5, frame.end());
}

// Two entries are flagged on purpose: the later one must win, while the entries keep their order
// and the flagged ones stay in the list.
TEST(AgentRepliesTest, RolesKeepTheLastFlaggedEntry) {
  const agent::FlaggedName roles[] = {{"a", true}, {"b b", false}, {"c", true}};
  auto page = DecodeRolesReply(payloadOf(agent::RolesResponse{{std::begin(roles), std::end(roles)}}.Encode()));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->entries, (std::vector<std::string>{"a", "b b", "c"}));
  EXPECT_EQ(page->selected, "c");

  // No bytes at all make a valid empty list of roles. The targets decoder differs: it refuses an
  // empty payload, which is the cut at 0 in the next test.
  auto empty = DecodeRolesReply({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
}

TEST(AgentRepliesTest, CutEntriesAreInvalid) {
  const agent::FlaggedName roles[] = {{"admin", false}};
  std::vector<uint8_t> payload = payloadOf(agent::RolesResponse{{std::begin(roles), std::end(roles)}}.Encode());
  payload.pop_back();  // the flag byte
  auto page = DecodeRolesReply(payload);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().Message(), "Operation failed: invalid response from agent");

  // One host, one account and two roles, so that the cuts below fall inside each level of nesting.
  const agent::TargetHostEntry hosts[] = {{"h", {{"u@h", true, {"r1", "r2"}}}}};
  std::vector<uint8_t> targets = payloadOf(agent::TargetsResponse{{std::begin(hosts), std::end(hosts)}}.Encode());
  auto whole = DecodeTargetsReply(targets);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->selected, "u@h");
  EXPECT_EQ(whole->hosts.at(0).accounts.at(0).roles.size(), 2u);
  // Tries every proper prefix, from no bytes to all but the last. The full length is left out
  // because it has just decoded.
  for (size_t cut = 0; cut < targets.size(); ++cut) {
    std::vector<uint8_t> shorter(targets.begin(), targets.begin() + static_cast<long>(cut));
    EXPECT_FALSE(DecodeTargetsReply(shorter).has_value()) << cut;
  }
  // A count far beyond the data fails at the first missing host.
  EXPECT_FALSE(DecodeTargetsReply(std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}).has_value());
}

// The first half sends named fields through the agent's encoder and back; the second half writes
// bare texts to find how few the decoder accepts.
TEST(AgentRepliesTest, StatusTakesTheConfigurationFileFromTheNinthText) {
  agent::AgentStatus fields{.ConfigFileName = "/tmp/agent.json",
                            .Username = "alice",
                            .LoginStatus = "logged in",
                            .Server = "https://s",
                            .SelectedRole = "r"};
  auto status = DecodeStatusReply(payloadOf(agent::StatusResponse{fields}.Encode()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->Server, "https://s");
  EXPECT_EQ(status->Username, "alice");
  EXPECT_EQ(status->SelectedRole, "r");
  EXPECT_EQ(status->ConfigFileName, "/tmp/agent.json");

  // An agent that stops after seven or eight texts: no file named.
  secsh::Writer w;
  for (int i = 0; i < 7; ++i) w.WriteString(std::string_view("x"));
  auto seven = DecodeStatusReply(w.bytes());
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->ConfigFileName, "");
  // The writer still holds the first seven texts, so this makes eight. Neither payload reaches the
  // text that names the file, and both must still decode.
  w.WriteString(std::string_view(""));
  auto eight = DecodeStatusReply(w.bytes());
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->ConfigFileName, "");

  // One text fewer than the shortest payload accepted above: a status of six is refused as a
  // whole, not filled up with empty fields.
  secsh::Writer six;
  for (int i = 0; i < 6; ++i) six.WriteString(std::string_view("x"));
  EXPECT_FALSE(DecodeStatusReply(six.bytes()).has_value());
}

}  // namespace
}  // namespace kovra::ctl

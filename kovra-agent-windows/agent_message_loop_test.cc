// The agent core behind the window-message transport: replies of exact sizes
// at the limit, and requests that do not decode.
#include "kovra-agent-windows/agent_message_loop.h"

#include <gtest/gtest.h>

#include "kovra-agent-windows/pageant_message.h"
#include "secsh/agent/messages.h"
#include "secsh/private_key.h"

namespace kovra::agentwin {
namespace {

using Bytes = std::vector<uint8_t>;

// The agent core behind the transport: a CA whose certificate size is chosen
// by the test, so that replies of exact sizes come out.
class SizedCa final : public agent::CaService {
 public:
  // Read on each GetIdentities call, so a test can resize the next reply by setting it between
  // requests.
  size_t blob_size = 0;
  std::string Describe() const override { return "ca"; }
  Result<agent::CaIdentities> GetIdentities(uint32_t, const authorizer::Authorizer*, const secsh::PublicKey&,
                                            const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&) override {
    agent::CaIdentities ids;
    // The bytes are filler; only their number matters here.
    ids.certificates.push_back({std::vector<uint8_t>(blob_size, 7), "cert"});
    return ids;
  }
  Result<std::vector<uint8_t>> SignWithPrincipalKey(const std::string&, const std::string&,
                                                    const secsh::PublicKey&, const std::string&,
                                                    std::span<const uint8_t>, const authorizer::Authorizer*) override {
    return Fail("no principal keys");
  }
};

class AgentMessageLoopTest : public ::testing::Test {
 protected:
  // Gives the agent and the context the same key. The fixture keeps its own reference to the CA,
  // so a later change to blob_size reaches the agent through the shared object.
  void SetUp() override {
    auto key = secsh::GenerateEcdsaKey("eph", "Agent-1", "Kovra Agent ephemeral key", "nistp256");
    ASSERT_TRUE(key.has_value());
    key_ = *key;
    ca_ = std::make_shared<SizedCa>();
    agent::Agent::Options options;
    options.ApiClient = ca_;
    options.Key = key_;
    options.Version = "31.0";
    agent_ = agent::Agent::New(std::move(options));
    context_.AddPrivateKey(key_);
  }

  // The identities reply's size with a certificate of `blob_size` bytes.
  Result<Bytes> identities(size_t blob_size) {
    ca_->blob_size = blob_size;
    const Bytes body{agent::SSH2_AGENTC_REQUEST_IDENTITIES};
    return AgentMessageLoop(*agent_, context_, nullptr, body);
  }

  std::shared_ptr<const secsh::PrivateKey> key_;
  std::shared_ptr<SizedCa> ca_;
  std::shared_ptr<agent::Agent> agent_;
  agent::Context context_;
};

// An empty certificate gives the size of everything else in the reply. Each further certificate
// byte adds one byte, as the length fields have a fixed width. If the overhead were 100, a blob of
// 8092 would give exactly 8192 and one of 8093 would give 8193.
TEST_F(AgentMessageLoopTest, ReplyOfExactly8192IsKeptAnd8193Refused) {
  auto small = identities(0);
  ASSERT_TRUE(small.has_value());
  const size_t overhead = small->size();
  auto largest = identities(kMaxPageantMessage - overhead);
  ASSERT_TRUE(largest.has_value()) << largest.error().Message();
  EXPECT_EQ(largest->size(), kMaxPageantMessage);
  auto too_long = identities(kMaxPageantMessage - overhead + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "Too long reply message");
}

// The empty body lacks even the message type byte. The sign request has its type, then a string
// length of 9 with no bytes behind it, so reading that string runs past the end.
TEST_F(AgentMessageLoopTest, UndecodableRequestIsAnError) {
  const Bytes empty_body;
  EXPECT_FALSE(AgentMessageLoop(*agent_, context_, nullptr, empty_body).has_value());
  const Bytes truncated_sign{agent::SSH2_AGENTC_SIGN_REQUEST, 0, 0, 0, 9};
  EXPECT_FALSE(AgentMessageLoop(*agent_, context_, nullptr, truncated_sign).has_value());
}

}  // namespace
}  // namespace kovra::agentwin

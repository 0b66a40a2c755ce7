// The framing of the window-message agent protocol inside the client's
// shared memory: what is accepted, what is refused, and that nothing outside
// the reply is ever written.
#include "kovra-agent-windows/pageant_message.h"

#include <gtest/gtest.h>

#include "authorizer/errors.h"
#include "secsh/agent/messages.h"
#include "secsh/private_key.h"

namespace kovra::agentwin {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFill = 0xA5;

Bytes View(size_t size, uint32_t length) {
  Bytes view(size, kFill);
  if (size >= 4) {
    view[0] = static_cast<uint8_t>(length >> 24);
    view[1] = static_cast<uint8_t>(length >> 16);
    view[2] = static_cast<uint8_t>(length >> 8);
    view[3] = static_cast<uint8_t>(length);
  }
  return view;
}

Bytes Frame(size_t total) {
  Bytes reply(total, 0x42);
  const uint32_t length = static_cast<uint32_t>(total - 4);
  reply[0] = static_cast<uint8_t>(length >> 24);
  reply[1] = static_cast<uint8_t>(length >> 16);
  reply[2] = static_cast<uint8_t>(length >> 8);
  reply[3] = static_cast<uint8_t>(length);
  return reply;
}

TEST(MappingName, NameBeforeTheTerminatingNul) {
  const std::string text("PageantRequest00001234");
  Bytes data(text.begin(), text.end());
  data.push_back(0);
  auto name = MappingName(data);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, text);
}

TEST(MappingName, RefusesEmptyRecordAndEarlyNul) {
  EXPECT_EQ(MappingName({}).error().Message(), "Empty filemap name");
  const Bytes early{'a', 0, 'b', 0};
  EXPECT_EQ(MappingName(early).error().Message(), "Invalid filemap name");
  const Bytes only_nul{0};
  auto empty_name = MappingName(only_nul);
  ASSERT_TRUE(empty_name.has_value());
  EXPECT_EQ(*empty_name, "");
}

struct ViewCase {
  const char* name;
  size_t view_size;
  uint32_t length;     // L written at the view's start
  size_t reply_size;   // whole reply frame the answer gives
  const char* error;   // nullptr: accepted
};

class AnswerInViewTable : public ::testing::TestWithParam<ViewCase> {};

TEST_P(AnswerInViewTable, WritesOnlyAValidReplyInsideTheView) {
  const ViewCase& c = GetParam();
  Bytes view = View(c.view_size, c.length);
  const Bytes before = view;
  size_t body_seen = SIZE_MAX;
  const Bytes reply = Frame(c.reply_size);
  Status st = AnswerInView(view, [&](secsh::ByteView body) -> Result<Bytes> {
    body_seen = body.size();
    return reply;
  });
  if (c.error == nullptr) {
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(body_seen, c.length);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), view.begin()));
    EXPECT_TRUE(std::equal(view.begin() + static_cast<long>(reply.size()), view.end(),
                           before.begin() + static_cast<long>(reply.size())));
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(view, before) << "nothing is written on a refusal";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pageant, AnswerInViewTable,
    ::testing::Values(
        ViewCase{"SmallRequest", 8196, 1, 5, nullptr},
        ViewCase{"LargestRequest", 8196, 8192, 9, nullptr},
        ViewCase{"OneByteTooLong", 8196 + 1, 8193, 9, "Too long message"},
        ViewCase{"TopBitSet", 8196, 0x80000005u, 9, "Too long message"},
        ViewCase{"AllBitsSet", 8196, 0xFFFFFFFFu, 9, "Too long message"},
        ViewCase{"ViewSmallerThanRequest", 100, 97, 9, "Message larger than the shared memory"},
        ViewCase{"ViewExactlyRequest", 100, 96, 9, nullptr},
        ViewCase{"ViewWithoutLength", 3, 0, 9, "Too short message"},
        ViewCase{"LargestReply", 8192, 1, 8192, nullptr},
        ViewCase{"ReplyOneTooLong", 8196, 1, 8193, "Too long reply message"},
        ViewCase{"ReplyTooShort", 8196, 1, 4, "Too short reply message"},
        ViewCase{"ReplyLargerThanView", 64, 1, 65, "Reply larger than the shared memory"}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

TEST(AnswerInView, AnswerErrorWritesNothing) {
  Bytes view = View(64, 1);
  const Bytes before = view;
  Status st = AnswerInView(view, [](secsh::ByteView) -> Result<Bytes> { return Fail("boom"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(view, before);
}

// The agent core behind the transport: a CA whose certificate size is chosen
// by the test, so that replies of exact sizes come out.
class SizedCa final : public agent::CaService {
 public:
  size_t blob_size = 0;
  std::string Describe() const override { return "ca"; }
  Result<agent::CaIdentities> GetIdentities(uint32_t, const authorizer::Authorizer*, const secsh::PublicKey&,
                                            const std::string&, const std::string&, const std::string&,
                                            const std::string&, const std::string&) override {
    agent::CaIdentities ids;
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
  Result<Bytes> Identities(size_t blob_size) {
    ca_->blob_size = blob_size;
    const Bytes body{agent::SSH2_AGENTC_REQUEST_IDENTITIES};
    return AgentMessageLoop(*agent_, context_, nullptr, body);
  }

  std::shared_ptr<const secsh::PrivateKey> key_;
  std::shared_ptr<SizedCa> ca_;
  std::shared_ptr<agent::Agent> agent_;
  agent::Context context_;
};

TEST_F(AgentMessageLoopTest, ReplyOfExactly8192IsKeptAnd8193Refused) {
  auto small = Identities(0);
  ASSERT_TRUE(small.has_value());
  const size_t overhead = small->size();
  auto largest = Identities(kMaxPageantMessage - overhead);
  ASSERT_TRUE(largest.has_value()) << largest.error().Message();
  EXPECT_EQ(largest->size(), kMaxPageantMessage);
  auto too_long = Identities(kMaxPageantMessage - overhead + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(), "Too long reply message");
}

TEST_F(AgentMessageLoopTest, UndecodableRequestIsAnError) {
  const Bytes empty_body;
  EXPECT_FALSE(AgentMessageLoop(*agent_, context_, nullptr, empty_body).has_value());
  const Bytes truncated_sign{agent::SSH2_AGENTC_SIGN_REQUEST, 0, 0, 0, 9};
  EXPECT_FALSE(AgentMessageLoop(*agent_, context_, nullptr, truncated_sign).has_value());
}

}  // namespace
}  // namespace kovra::agentwin

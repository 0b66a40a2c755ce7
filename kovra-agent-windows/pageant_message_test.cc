// The framing of the window-message agent protocol inside the client's
// shared memory: what is accepted, what is refused, and that nothing outside
// the reply is ever written.
#include "kovra-agent-windows/pageant_message.h"

#include <gtest/gtest.h>


namespace kovra::agentwin {
namespace {

using Bytes = std::vector<uint8_t>;

// Differs from the 0x42 that fills reply bodies, so a write past the reply's end shows up as a
// changed byte.
constexpr uint8_t kFill = 0xA5;

// The length goes in big-endian: 8193 (0x2001) becomes 00 00 20 01. A view under four bytes has no
// room for it and stays all fill.
Bytes makeView(size_t size, uint32_t length) {
  Bytes view(size, kFill);
  if (size >= 4) {
    view[0] = static_cast<uint8_t>(length >> 24);
    view[1] = static_cast<uint8_t>(length >> 16);
    view[2] = static_cast<uint8_t>(length >> 8);
    view[3] = static_cast<uint8_t>(length);
  }
  return view;
}

// `total` counts the four length bytes, so 9 gives a length of 5 and five body bytes. It must be
// at least 4, since the four writes below need the room; 4 itself yields a frame with an empty
// body.
Bytes makeFrame(size_t total) {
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

// A NUL before the last byte refuses the record, so `early` fails although it also ends in a NUL.
// A lone NUL is its own terminator and gives an empty name, not an error.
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
  Bytes view = makeView(c.view_size, c.length);
  const Bytes before = view;
  // No accepted case has this length, so a callback that never ran fails the comparison below.
  size_t body_seen = SIZE_MAX;
  const Bytes reply = makeFrame(c.reply_size);
  Status st = AnswerInView(view, [&](std::span<const uint8_t> body) -> Result<Bytes> {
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

// A request may take 8196 bytes, 4 of length and 8192 of body, while the reply limit of 8192
// counts the whole frame. The one-too-long rows use views big enough to hold them, so the limit
// must refuse them and not the view size. ViewSmallerThanRequest needs 4 + 97 = 101 bytes of 100;
// ViewExactlyRequest fills all 100. Lengths with the top bit set would be negative as signed
// 32-bit numbers, yet must count as too long.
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

// The callback's own error must come through with its text unchanged.
TEST(AnswerInView, AnswerErrorWritesNothing) {
  Bytes view = makeView(64, 1);
  const Bytes before = view;
  Status st = AnswerInView(view, [](std::span<const uint8_t>) -> Result<Bytes> { return Fail("boom"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(view, before);
}

}  // namespace
}  // namespace kovra::agentwin

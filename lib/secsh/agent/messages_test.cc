#include "secsh/agent/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace kovra::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// A stream over fixed bytes, handing out at most `chunk` bytes per read.
ReadFunction StreamOf(Bytes data, size_t chunk = 3) {
  auto state = std::make_shared<std::pair<Bytes, size_t>>(std::move(data), 0);
  return [state, chunk](std::span<uint8_t> out) -> Result<size_t> {
    auto& [bytes, pos] = *state;
    const size_t n = std::min({out.size(), chunk, bytes.size() - pos});
    std::copy_n(bytes.begin() + static_cast<long>(pos), n, out.begin());
    pos += n;
    return n;
  };
}

TEST(ReadMessage, FramesAndLimits) {
  std::array<uint8_t, kMaxMessageSize> buf{};
  {  // a frame split over several reads
    auto msg = ReadMessage(buf, StreamOf({0, 0, 0, 2, 11, 7}));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Remaining(), 2u);
    EXPECT_EQ(*msg->ReadU8(), 11);
  }
  {  // nothing at all: a clean end
    auto msg = ReadMessage(buf, StreamOf({}));
    ASSERT_FALSE(msg);
    EXPECT_TRUE(msg.error().Is(secsh::ErrEOF()));
  }
  {  // header cut short
    auto msg = ReadMessage(buf, StreamOf({0, 0}));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "Truncated header: unexpected EOF");
  }
  {  // exactly the buffer size is read
    Bytes frame{0x00, 0x00, 0x28, 0x00};
    frame.resize(4 + kMaxMessageSize, 0xAB);
    auto msg = ReadMessage(buf, StreamOf(frame, 4096));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Remaining(), kMaxMessageSize);
  }
  {  // one more is refused before the body
    auto msg = ReadMessage(buf, StreamOf({0x00, 0x00, 0x28, 0x01}));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "Message too long");
  }
  {  // zero and negative lengths give an empty message
    for (Bytes header : {Bytes{0, 0, 0, 0}, Bytes{0x80, 0, 0, 1}, Bytes{0xff, 0xff, 0xff, 0xff}}) {
      auto msg = ReadMessage(buf, StreamOf(header));
      ASSERT_TRUE(msg);
      EXPECT_TRUE(msg->Empty());
    }
  }
  {  // a read error after two header bytes is carried in the text
    int calls = 0;
    auto msg = ReadMessage(buf, [&](std::span<uint8_t> out) -> Result<size_t> {
      if (calls++ == 0) {
        out[0] = 0;
        out[1] = 0;
        return size_t{2};
      }
      return Fail("connection reset by peer");
    });
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "Truncated header: connection reset by peer");
  }
}

TEST(Frames, ExactBytes) {
  EXPECT_EQ(FailureFrame(""), (Bytes{0, 0, 0, 1, 5}));
  Bytes failure{0, 0, 0, 0x12, 5, 0, 0, 0, 0x0D};
  for (char c : std::string("Not logged in")) failure.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(FailureFrame("Not logged in"), failure);
  EXPECT_EQ(SuccessFrame(""), (Bytes{0, 0, 0, 5, 6, 0, 0, 0, 0}));
  EXPECT_EQ(IdentitiesFrame({}), (Bytes{0, 0, 0, 5, 12, 0, 0, 0, 0}));
  std::vector<FlaggedName> roles{{"a", false}, {"bc", true}};
  EXPECT_EQ(RolesFrame(roles),
            (Bytes{0, 0, 0, 14, 137, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 2, 'b', 'c', 1}));
  EXPECT_EQ(LoginChallengeFrame("i", "c", true),
            (Bytes{0, 0, 0, 12, 134, 0, 0, 0, 1, 'i', 0, 0, 0, 1, 'c', 1}));
}

TEST(Frames, ListRepliesRoundTrip) {
  std::vector<FlaggedName> roles{{"admin|Admins", true}, {"dev|", false}};
  Bytes frame = AwsRolesFrame(roles);
  secsh::Reader r(secsh::ByteView(frame).subspan(5));
  auto parsed = ParseFlaggedNames(r);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].name, "admin|Admins");
  EXPECT_TRUE((*parsed)[0].selected);
  EXPECT_FALSE((*parsed)[1].selected);

  // A string without its flag byte makes the reply invalid.
  frame.pop_back();
  secsh::Reader cut(secsh::ByteView(frame).subspan(5));
  EXPECT_FALSE(ParseFlaggedNames(cut));

  std::vector<TargetHostEntry> hosts{{"h1", {{"root@h1", false, {"r1", "r2"}}, {"ec2@h1", true, {}}}}};
  Bytes targets = TargetsFrame(hosts);
  secsh::Reader tr(secsh::ByteView(targets).subspan(5));
  auto back = ParseTargets(tr);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  ASSERT_EQ((*back)[0].accounts.size(), 2u);
  EXPECT_EQ((*back)[0].accounts[0].roles, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE((*back)[0].accounts[1].selected);
  EXPECT_TRUE(tr.Empty());
}

}  // namespace
}  // namespace kovra::agent

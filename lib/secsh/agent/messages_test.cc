#include "secsh/agent/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace kovra::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// A stream over fixed bytes, handing out at most `chunk` bytes per read.
ReadFunction streamOf(Bytes data, size_t chunk = 3) {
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
    auto msg = ReadMessage(buf, streamOf({0, 0, 0, 2, 11, 7}));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Remaining(), 2u);
    EXPECT_EQ(*msg->ReadU8(), 11);
  }
  {  // nothing at all: a clean end
    auto msg = ReadMessage(buf, streamOf({}));
    ASSERT_FALSE(msg);
    EXPECT_TRUE(msg.error().Is(secsh::ErrEOF()));
  }
  {  // header cut short
    auto msg = ReadMessage(buf, streamOf({0, 0}));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "Truncated header: unexpected EOF");
  }
  {  // body cut short: not a clean end, but a broken request
    auto msg = ReadMessage(buf, streamOf({0, 0, 0, 9, 11, 1, 2}));
    ASSERT_FALSE(msg);
    EXPECT_FALSE(msg.error().Is(secsh::ErrEOF()));
    EXPECT_EQ(msg.error().Message(), "unexpected EOF");
  }
  {  // exactly the buffer size is read
    Bytes frame{0x00, 0x00, 0x28, 0x00};
    frame.resize(4 + kMaxMessageSize, 0xAB);
    auto msg = ReadMessage(buf, streamOf(frame, 4096));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Remaining(), kMaxMessageSize);
  }
  {  // one more is refused before the body
    auto msg = ReadMessage(buf, streamOf({0x00, 0x00, 0x28, 0x01}));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), "Message too long");
  }
  {  // zero and negative lengths give an empty message
    for (Bytes header : {Bytes{0, 0, 0, 0}, Bytes{0x80, 0, 0, 1}, Bytes{0xff, 0xff, 0xff, 0xff}}) {
      auto msg = ReadMessage(buf, streamOf(header));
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

TEST(Codec, ExactBytes) {
  EXPECT_EQ(FailureReply{}.Encode(), (Bytes{0, 0, 0, 1, 5}));
  Bytes failure{0, 0, 0, 0x12, 5, 0, 0, 0, 0x0D};
  for (char c : std::string("Not logged in")) failure.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(FailureReply{"Not logged in"}.Encode(), failure);
  EXPECT_EQ(SuccessReply{}.Encode(), (Bytes{0, 0, 0, 5, 6, 0, 0, 0, 0}));
  EXPECT_EQ(IdentitiesAnswer{}.Encode(), (Bytes{0, 0, 0, 5, 12, 0, 0, 0, 0}));
  EXPECT_EQ((RolesResponse{{{"a", false}, {"bc", true}}}.Encode()),
            (Bytes{0, 0, 0, 14, 137, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 2, 'b', 'c', 1}));
  EXPECT_EQ((LoginChallengeRequest{"i", "c", true}.Encode()),
            (Bytes{0, 0, 0, 12, 134, 0, 0, 0, 1, 'i', 0, 0, 0, 1, 'c', 1}));
  EXPECT_EQ(LogoutRequest{}.Encode(), (Bytes{0, 0, 0, 1, 127}));
  EXPECT_EQ((RolesRequest{1, -1}.Encode()), (Bytes{0, 0, 0, 9, 136, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(SelectTargetRequest{"u@h"}.Encode(), (Bytes{0, 0, 0, 8, 141, 0, 0, 0, 3, 'u', '@', 'h'}));
}

// Decodes the payload of an encoded frame as M.
template <class M>
Result<M> roundTrip(const Bytes& frame) {
  EXPECT_EQ(frame.at(4), M::kType);
  secsh::Reader r(secsh::ByteView(frame).subspan(5));
  auto m = M::Decode(r);
  if (m) {
    EXPECT_TRUE(r.Empty());
  }
  return m;
}

TEST(Codec, EveryMessageRoundTrips) {
  const Bytes blob{1, 2, 3};
  const Bytes data{9, 8};
  // A decoded sign request views the frame, which must outlive it.
  const Bytes sign_frame = SignRequest{blob, data, 6}.Encode();
  auto sign = roundTrip<SignRequest>(sign_frame);
  ASSERT_TRUE(sign);
  EXPECT_TRUE(std::ranges::equal(sign->key_blob, blob));
  EXPECT_TRUE(std::ranges::equal(sign->data, data));
  EXPECT_EQ(sign->flags, 6u);

  EXPECT_EQ(roundTrip<SignResponse>(SignResponse{blob}.Encode())->signature, blob);
  auto ids = roundTrip<IdentitiesAnswer>(IdentitiesAnswer{{{blob, "c1"}, {data, ""}}}.Encode());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->entries.size(), 2u);
  EXPECT_EQ(ids->entries[1].blob, data);
  EXPECT_EQ(ids->entries[0].comment, "c1");

  auto login = roundTrip<LoginRequest>(LoginRequest{"alice", "pw"}.Encode());
  EXPECT_EQ(login->user_name, "alice");
  EXPECT_EQ(login->password, "pw");
  auto account = roundTrip<IdentitiesForAccountRequest>(
      IdentitiesForAccountRequest{"u", "src", "id", "root", "web01"}.Encode());
  EXPECT_EQ(account->target_host_name, "web01");
  EXPECT_EQ(account->user_name_source_id, "id");
  auto range = roundTrip<AwsRolesRequest>(AwsRolesRequest{100, -1}.Encode());
  EXPECT_EQ(range->offset, 100);
  EXPECT_EQ(range->limit, -1);
  EXPECT_EQ(roundTrip<ReloadRequest>(ReloadRequest{"/p/agent.json"}.Encode())->text, "/p/agent.json");
  EXPECT_EQ(roundTrip<FailureReply>(FailureReply{"x"}.Encode())->text, "x");
  EXPECT_EQ(roundTrip<FailureReply>(FailureReply{}.Encode())->text, "");

  const AgentStatus status{"31.0", "/tmp/a.json", "alice", "logged in", "https://s", "1.0", "u@h", "r", ""};
  const Bytes status_frame = StatusResponse{status}.Encode();
  EXPECT_EQ(roundTrip<StatusResponse>(status_frame)->status, status);
  // The wire order differs from the record's: the server comes first.
  EXPECT_EQ(Bytes(status_frame.begin() + 5, status_frame.begin() + 18),
            (Bytes{0, 0, 0, 9, 'h', 't', 't', 'p', 's', ':', '/', '/', 's'}));
}

TEST(Codec, ListRepliesRoundTrip) {
  std::vector<FlaggedName> roles{{"admin|Admins", true}, {"dev|", false}};
  Bytes frame = AwsRolesResponse{roles}.Encode();
  auto parsed = roundTrip<AwsRolesResponse>(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names, roles);

  // A string without its flag byte makes the reply invalid.
  frame.pop_back();
  secsh::Reader cut(secsh::ByteView(frame).subspan(5));
  EXPECT_FALSE(AwsRolesResponse::Decode(cut));

  std::vector<TargetHostEntry> hosts{{"h1", {{"root@h1", false, {"r1", "r2"}}, {"ec2@h1", true, {}}}}};
  auto back = roundTrip<TargetsResponse>(TargetsResponse{hosts}.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hosts, hosts);
}

TEST(Codec, ShortRequestsGiveTheDecodeError) {
  struct Case {
    Bytes payload;
    const char* text;
  };
  const Case cases[] = {
      {{}, "EOF"},                                // no key blob
      {{0, 0, 0, 3, 1, 2, 3}, "EOF"},             // no data
      {{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 0, 0}, "unexpected EOF"},  // flags cut short
      {{0, 0, 0, 9, 1}, "truncated data"},        // a blob shorter than its length
  };
  for (const Case& c : cases) {
    secsh::Reader r(c.payload);
    auto m = SignRequest::Decode(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.text);
  }
}

}  // namespace
}  // namespace kovra::agent

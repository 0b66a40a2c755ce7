// The copy-data transport against real shared memory and a real window: a
// table of bad requests, each refused with its log line, nothing written
// outside the reply, and the agent window still serving afterwards.
#include "kovra-agent-windows/copy_data.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kovra-agent-windows/pageant_client.h"
#include "utils/logging/std_log.h"

namespace kovra::agentwin {
namespace {

using testing::MappingOwner;
using testing::PageantClient;
using Bytes = std::vector<uint8_t>;

// The answer of the window under test: a request "S hi lo" gets a reply frame
// of hi*256+lo bytes in all; any other request a 9-byte frame.
Result<Bytes> sizedAnswer(std::span<const uint8_t> body) {
  // The total includes the 4-byte length field, so it must be at least 4: the subtraction below is
  // unsigned and the first four bytes are always written. For S 0x20 0x00 it is 32 * 256 = 8192,
  // and the field holds 8188.
  size_t total = 9;
  if (body.size() == 3 && body[0] == 'S') total = size_t{body[1]} * 256 + body[2];
  Bytes reply(total, 0x42);
  const auto n = static_cast<uint32_t>(total - 4);
  reply[0] = static_cast<uint8_t>(n >> 24);
  reply[1] = static_cast<uint8_t>(n >> 16);
  reply[2] = static_cast<uint8_t>(n >> 8);
  reply[3] = static_cast<uint8_t>(n);
  return reply;
}

// A window on a thread of its own whose WM_COPYDATA goes to HandleCopyData.
class AgentWindow {
 public:
  // Waits until the thread has reported its handle, or null on failure, so get() has its final
  // value once the object exists. The window is made on that thread because its messages are
  // delivered to the thread that created it.
  AgentWindow() {
    std::promise<HWND> ready;
    auto created = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    window_ = created.get();
  }
  // The close message goes through the queue because only the owning thread may destroy the
  // window. Default handling destroys it, WM_DESTROY posts the quit message, the loop ends and the
  // join returns. Without a window the thread has already left run().
  ~AgentWindow() {
    if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND get() const { return window_; }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_COPYDATA) {
      // The pointer is stored after the window is created but before its handle is handed out, so
      // it is set by the time a client can send this message.
      auto* self = reinterpret_cast<AgentWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
      return HandleCopyData(reinterpret_cast<const COPYDATASTRUCT*>(l), self->sids_, sizedAnswer);
    }
    if (message == WM_DESTROY) ::PostQuitMessage(0);
    return ::DefWindowProcW(window, message, w, l);
  }

  void run(std::promise<HWND>& ready) {
    auto user = GetUserSid();
    auto again = GetUserSid();
    // Both slots receive the current user's SID, so mappings owned by that user are accepted.
    if (user && again) {
      sids_.user = std::move(*user);
      sids_.default_sid = std::move(*again);
    }
    WNDCLASSEXW cls = {};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = Procedure;
    cls.hInstance = ::GetModuleHandleW(nullptr);
    cls.lpszClassName = L"KovraCopyDataTest";
    ::RegisterClassExW(&cls);
    HWND window = ::CreateWindowExW(0, L"KovraCopyDataTest", L"KovraCopyDataTest", WS_OVERLAPPEDWINDOW, 0, 0, 10,
                                    10, nullptr, nullptr, cls.hInstance, nullptr);
    // Must come before set_value, since a client may send as soon as the handle is known.
    if (window != nullptr) ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready.set_value(window);
    if (window == nullptr) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  }

  // Filled on the window thread before the handle is published, and read only by the window
  // procedure on that same thread.
  ProcessSids sids_;
  std::thread thread_;
  HWND window_ = nullptr;
};

class CopyDataTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(window_.get(), nullptr) << "the agent window could not be made"; }

  // After every refusal the window still answers a good request.
  void ExpectStillServing() {
    auto client = PageantClient::New(MappingOwner::kUser);
    ASSERT_TRUE(client.has_value());
    const Bytes body{11};
    auto exchange = client->Request(window_.get(), body);
    EXPECT_EQ(exchange.result, 1);
  }

  AgentWindow window_;
};

// The one-byte request gets the 9-byte frame, written from the start of the memory over the
// request. Byte 9 must still hold the fill value 0xA5.
TEST_F(CopyDataTest, AnswersInTheClientsMemory) {
  auto client = PageantClient::New(MappingOwner::kUser);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const Bytes body{11};
  auto exchange = client->Request(window_.get(), body);
  ASSERT_EQ(exchange.result, 1);
  const Bytes expected = *sizedAnswer(body);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exchange.memory.begin()));
  EXPECT_EQ(exchange.memory[expected.size()], 0xA5) << "nothing after the reply changes";
}

// One row of the refusal table. An empty optional keeps the normal identifier or the real mapping
// name, whereas record_data holding an empty Bytes sends a record with no data at all.
struct BadRequest {
  const char* name;
  MappingOwner owner;
  size_t mapping_size;
  Bytes raw;                          // written at the mapping's start
  std::optional<uint32_t> id;         // copy-data identifier
  std::optional<Bytes> record_data;   // copy-data bytes instead of the name
  const char* log;                    // a line the log must hold
};

class CopyDataRefusals : public CopyDataTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(CopyDataRefusals, RefusedWithoutHarm) {
  const BadRequest& c = GetParam();
  if (c.owner == MappingOwner::kNone && !testing::UnderWine()) {
    GTEST_SKIP() << "Windows gives an ownerless mapping the creator's default owner; only wine leaves it empty";
  }
  auto client = PageantClient::New(c.owner, c.mapping_size);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  client->Write(c.raw);
  // Taken after the raw request is written, so the later comparison shows that the refusal left
  // the whole mapping unchanged.
  const Bytes before = client->Read();
  stdlog::CaptureForTesting log;
  EXPECT_EQ(client->Send(window_.get(), c.id, c.record_data), 0);
  EXPECT_EQ(client->Read(), before);
  EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
  ExpectStillServing();
}

// A length field that may lie about the body after it.
Bytes lengthThenBody(uint32_t length, const Bytes& body = {11}) {
  // Writes the length big-endian and independently of the body's real size, so a row can claim
  // more bytes than it supplies.
  Bytes raw(4 + body.size());
  raw[0] = static_cast<uint8_t>(length >> 24);
  raw[1] = static_cast<uint8_t>(length >> 16);
  raw[2] = static_cast<uint8_t>(length >> 8);
  raw[3] = static_cast<uint8_t>(length);
  std::copy(body.begin(), body.end(), raw.begin() + 4);
  return raw;
}

// Rows follow the handler's steps, from identifier and name to owner, request length and reply
// size. The numbers sit just past a limit: 4093 + 4 length bytes = 4097, one more than the
// 4096-byte mapping, and S 0x20 0x01 asks for a reply of 8193. The over-limit rows with 16384-byte
// mappings leave room to spare, so the message limit is what refuses them and not the memory size.
INSTANTIATE_TEST_SUITE_P(
    Transport, CopyDataRefusals,
    ::testing::Values(
        BadRequest{"WrongDataId", MappingOwner::kUser, 8192, lengthThenBody(1), 0x12345678u, std::nullopt,
                   "Invalid data ID: 12345678"},
        BadRequest{"ByteCountZero", MappingOwner::kUser, 8192, lengthThenBody(1), std::nullopt, Bytes{},
                   "Failed to open filemap: Empty filemap name"},
        BadRequest{"EarlyNul", MappingOwner::kUser, 8192, lengthThenBody(1), std::nullopt, Bytes{'P', 0, 'x', 0},
                   "Failed to open filemap: Invalid filemap name"},
        BadRequest{"MissingMapping", MappingOwner::kUser, 8192, lengthThenBody(1), std::nullopt,
                   Bytes{'N', 'o', 'S', 'u', 'c', 'h', 'M', 'a', 'p', 0}, "Failed to open filemap: "},
        BadRequest{"ForeignOwner", MappingOwner::kWorld, 8192, lengthThenBody(1), std::nullopt, std::nullopt,
                   "mapOwner:    S-1-1-0"},
        BadRequest{"NullOwner", MappingOwner::kNone, 8192, lengthThenBody(1), std::nullopt, std::nullopt,
                   "Message from invalid user"},
        BadRequest{"LengthOverLimit", MappingOwner::kUser, 16384, lengthThenBody(8193), std::nullopt, std::nullopt,
                   "Failed to process message: Too long message"},
        BadRequest{"LengthTopBitSet", MappingOwner::kUser, 8192, lengthThenBody(0x80000001u), std::nullopt, std::nullopt,
                   "Failed to process message: Too long message"},
        BadRequest{"MappingSmallerThanRequest", MappingOwner::kUser, 4096, lengthThenBody(4093), std::nullopt, std::nullopt,
                   "Failed to process message: Message larger than the shared memory"},
        BadRequest{"ReplyOverLimit", MappingOwner::kUser, 16384, lengthThenBody(3, {'S', 0x20, 0x01}), std::nullopt,
                   std::nullopt, "Failed to process message: Too long reply message"}),
    [](const ::testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

TEST_F(CopyDataTest, LimitsAreInclusive) {
  auto client = PageantClient::New(MappingOwner::kUser, 16384);
  ASSERT_TRUE(client.has_value());
  // L = 8192 is read.
  Bytes body(8192, 0);
  // With its length field this request takes 8196 bytes, which is why the mapping is larger than
  // 8192. The body is not a sized request, so the reply is the short 9-byte frame.
  body[0] = 11;
  EXPECT_EQ(client->Request(window_.get(), body).result, 1);
  // A reply of exactly 8192 bytes is written whole.
  auto fresh = PageantClient::New(MappingOwner::kUser, 16384);
  // A new mapping is needed because the first request put a zero body byte at offset 8192, where
  // the check below expects the untouched fill value.
  ASSERT_TRUE(fresh.has_value());
  const Bytes sized{'S', 0x20, 0x00};
  auto exchange = fresh->Request(window_.get(), sized);
  ASSERT_EQ(exchange.result, 1);
  // Index 8191 is the reply's last byte, and 8192 is the first one after it.
  EXPECT_EQ(exchange.memory[8191], 0x42);
  EXPECT_EQ(exchange.memory[8192], 0xA5);
}

}  // namespace
}  // namespace kovra::agentwin

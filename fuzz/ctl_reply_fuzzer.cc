// The control tool's side of agent replies: a reply stream read into the
// tool's 256 KiB buffer, each frame decoded by the decoder of its type, and
// what the tool then prints (listings, JSON, quoted server texts).
//
// Properties: a decoded reply encodes to a frame that decodes to the same
// reply; Quote and Unquote are inverses; what SafeText and the role
// renderers print holds no control character.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kovra-agent-ctl/agent_client.h"
#include "kovra-agent-ctl/json_output.h"
#include "kovra-agent-ctl/render.h"
#include "secsh/agent/messages.h"

namespace kovra::fuzz {
namespace {

using namespace kovra::agent;
using Bytes = std::vector<uint8_t>;

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void checkText(std::string_view s) {
  const std::string quoted = ctl::Quote(s);
  Check(!hasControl(quoted), "Quote left a control character");
  auto back = ctl::Unquote(quoted);
  Check(back.has_value() && *back == s, "Unquote(Quote(s)) differs from s");
  Check(!hasControl(ctl::SafeText(s)), "SafeText left a control character");
  Check(!hasControl(ctl::RenderRole(s)), "RenderRole left a control character");
  (void)ctl::RenderAWSRole(s);
  (void)ctl::ParseRoleArgument(s);
}

// The reply's payload without the frame's length and type.
secsh::ByteView payloadOf(const Bytes& frame) { return secsh::ByteView(frame).subspan(5); }

template <class Reply>
void checkReplyRoundTrip(secsh::ByteView payload) {
  secsh::Reader r(payload);
  auto reply = Reply::Decode(r);
  if (!reply) return;
  const Bytes frame = reply->Encode();
  Check(frame.size() >= 5 && frame[4] == Reply::kType, "an encoded reply has the wrong type");
  secsh::Reader again_reader(payloadOf(frame));
  auto again = Reply::Decode(again_reader);
  Check(again.has_value(), "an encoded reply does not decode");
  Check(again->Encode() == frame, "reply round trip differs");
}

void handleReply(uint8_t type, secsh::ByteView payload) {
  switch (type) {
    case SSH_AGENT_FAILURE: checkReplyRoundTrip<FailureReply>(payload); break;
    case SSH_AGENT_SUCCESS: checkReplyRoundTrip<SuccessReply>(payload); break;
    case SSH2_AGENT_IDENTITIES_ANSWER: checkReplyRoundTrip<IdentitiesAnswer>(payload); break;
    case SSH2_AGENT_SIGN_RESPONSE: checkReplyRoundTrip<SignResponse>(payload); break;
    case SSH2_AGENTC_LOGIN_CHALLENGE_REQUEST: checkReplyRoundTrip<LoginChallengeRequest>(payload); break;
    case SSH2_AGENTC_ROLES_RESPONSE:
    case SSH2_AGENTC_AWS_ROLES_RESPONSE:
      checkReplyRoundTrip<RolesResponse>(payload);
      if (auto page = ctl::DecodeRolesReply(payload)) {
        for (const auto& entry : page->entries) checkText(entry);
        (void)ctl::RolesJson(page->entries, page->selected);
        (void)ctl::AWSRolesJson(page->entries, page->selected);
      }
      break;
    case SSH2_AGENTC_TARGETS_RESPONSE:
      checkReplyRoundTrip<TargetsResponse>(payload);
      if (auto page = ctl::DecodeTargetsReply(payload)) (void)ctl::TargetsJson(page->hosts, page->selected);
      break;
    case SSH2_AGENTC_STATUS_RESPONSE:
      checkReplyRoundTrip<StatusResponse>(payload);
      if (auto status = ctl::DecodeStatusReply(payload)) {
        (void)ctl::StatusJson(*status, "/tmp/agent.sock");
        checkText(status->LoginStatus);
      }
      break;
    default: break;
  }
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  fuzz::checkText(fuzz::AsText(data, size));
  // The stream of replies, read as the tool reads one, in short pieces.
  std::span<const uint8_t> stream(data, size);
  const agent::ReadFunction read = [&stream](std::span<uint8_t> out) -> Result<size_t> {
    const size_t n = std::min({out.size(), stream.size(), size_t{7}});
    std::memcpy(out.data(), stream.data(), n);
    stream = stream.subspan(n);
    return n;
  };
  static std::vector<uint8_t> buffer(ctl::kMaxReplySize);
  for (;;) {
    auto message = agent::ReadMessage(buffer, read);
    if (!message) break;
    auto type = message->ReadU8();
    if (!type) continue;
    fuzz::handleReply(*type, message->Rest());
  }
  return 0;
}

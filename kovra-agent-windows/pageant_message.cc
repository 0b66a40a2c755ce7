/*
 * Checks and answers one request inside a span of shared memory, with no system calls. MappingName
 * extracts the name under which the caller finds that memory; AnswerInView then runs the callback
 * on the body and copies its reply back once the sizes have passed.
 */
#include "kovra-agent-windows/pageant_message.h"

#include <algorithm>

namespace kovra::agentwin {
namespace {

const Error& errTooLongMessage() {
  static const Error err = Error::New("Too long message");
  return err;
}

}  // namespace

Status CheckReplySize(size_t size) {
  static const Error too_short = Error::New("Too short reply message");
  static const Error too_long = Error::New("Too long reply message");
  // Four length bytes and at least one byte of body make 5 the shortest reply.
  if (size < 5) return Fail(too_short);
  if (size > kMaxPageantMessage) return Fail(too_long);
  return {};
}

Result<std::string> MappingName(std::span<const uint8_t> data) {
  static const Error empty = Error::New("Empty filemap name");
  static const Error early_nul = Error::New("Invalid filemap name");
  if (data.empty()) return Fail(empty);
  const auto name = data.first(data.size() - 1);
  if (std::find(name.begin(), name.end(), uint8_t{0}) != name.end()) return Fail(early_nul);
  return std::string(name.begin(), name.end());
}

Status AnswerInView(std::span<uint8_t> view, const AnswerFunction& answer) {
  static const Error short_view = Error::New("Too short message");
  static const Error past_view = Error::New("Message larger than the shared memory");
  static const Error reply_past_view = Error::New("Reply larger than the shared memory");
  if (view.size() < 4) return Fail(short_view);
  // The length is read into a local once, so the checks and the copy below use the same value even
  // if the client changes its memory meanwhile.
  const uint32_t length = (uint32_t{view[0]} << 24) | (uint32_t{view[1]} << 16) | (uint32_t{view[2]} << 8) |
                          uint32_t{view[3]};
  if (length > kMaxPageantMessage) return Fail(errTooLongMessage());
  // The earlier test for 4 bytes keeps this subtraction from wrapping. A view of 4096 bytes takes
  // a body of up to 4092.
  if (length > view.size() - 4) return Fail(past_view);
  // The client can change its memory at any time: work on a copy.
  const std::vector<uint8_t> body(view.begin() + 4, view.begin() + 4 + length);
  auto reply = answer(body);
  if (!reply) return Fail(reply.error());
  if (auto st = CheckReplySize(reply->size()); !st) return st;
  if (reply->size() > view.size()) return Fail(reply_past_view);
  std::copy(reply->begin(), reply->end(), view.begin());
  return {};
}

}  // namespace kovra::agentwin

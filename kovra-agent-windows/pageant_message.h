// The window-message agent protocol ("Pageant" protocol), the part that does
// not touch the system: the copy-data record's mapping name and the framing
// inside the client's shared memory.
//
// A client puts a request into a named file mapping of its own and sends the
// agent window WM_COPYDATA naming it:
//
//   copy-data record   dwData 0x804E50BA, cbData = strlen(name) + 1,
//                      lpData = the name, 8-bit, NUL-terminated
//   shared memory      uint32 L (big-endian) | L bytes: type, payload
//
// The agent answers over the start of the same memory with its reply frame
// (uint32 length, body). L is at most 8192 and so is the whole reply; the
// agent reads and writes only inside the view it mapped.
//
//   auto name = MappingName(record_bytes);
//   Status st = AnswerInView(view_bytes, [&](ByteView body) { return reply_for(body); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"

namespace kovra::agentwin {

// The copy-data identifier of an agent request.
inline constexpr uint32_t kAgentCopyDataId = 0x804E50BA;
// The largest request body L, and the largest reply frame (length included).
inline constexpr size_t kMaxPageantMessage = 8192;

// The mapping name of a copy-data record's `data` (cbData bytes): the bytes
// before the terminating NUL. A record without bytes, or whose name holds a
// NUL before its last byte, names no mapping and fails.
Result<std::string> MappingName(std::span<const uint8_t> data);

// One request body to one reply frame.
using AnswerFunction = std::function<Result<std::vector<uint8_t>>(std::span<const uint8_t> body)>;

// "Too short reply message" below 5 bytes, "Too long reply message" above 8192.
Status CheckReplySize(size_t size);

// Reads the request framed at the start of `view`, hands a private copy of its
// body to `answer` and writes the reply frame over the start of `view`.
// Fails, with nothing written, when L exceeds 8192 ("Too long message") or the
// view, or when the reply is shorter than 5 ("Too short reply message"),
// longer than 8192 ("Too long reply message") or longer than the view.
Status AnswerInView(std::span<uint8_t> view, const AnswerFunction& answer);

}  // namespace kovra::agentwin

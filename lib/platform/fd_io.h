// Whole-buffer writes and single reads on descriptors, EINTR retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "errors/error.h"

namespace kovra::platform {

// Writes all of `data`, repeating short writes. On a socket SIGPIPE is not
// raised (the error is returned instead). Errors read "write: <errno text>".
Status WriteAll(int fd, std::span<const uint8_t> data);

// One read(2): the byte count, 0 at the end of the stream. Errors read
// "read: <errno text>".
Result<size_t> ReadSome(int fd, std::span<uint8_t> out);

// Waits until `fd` can be read without blocking (data, or its end), at most
// `timeout`: true when it can, false when the time ran out. Errors read
// "poll: <errno text>".
Result<bool> WaitReadable(int fd, std::chrono::milliseconds timeout);

}  // namespace kovra::platform

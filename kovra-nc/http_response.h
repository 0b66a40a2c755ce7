// The proxy's answer to a CONNECT request: an HTTP/1.x response head read
// through a 4096-byte read buffer, and the body of a refusal.
//
//   ResponseReader reader(read_from_socket);
//   Result<ResponseHead> head = reader.ReadHead();
//   // 200: reader.Buffered() holds the tunnel's first bytes, if any.
//   // else: reader.CopyBody(*head, write_to_stderr) passes the message on.
//
// Ownership: the reader owns its buffer; the read and write functions are
// borrowed for the reader's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace kovra::nc {

// One read: the number of bytes read, 0 at the end of the stream.
using ReadFunction = std::function<Result<size_t>(std::span<uint8_t>)>;
// Writes all of the bytes or fails.
using WriteFunction = std::function<Status(std::span<const uint8_t>)>;

struct ResponseHead {
  std::string proto;   // "HTTP/1.1"
  int status = 0;      // 200
  std::string reason;  // "OK"
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (compared without case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

class ResponseReader {
 public:
  static constexpr size_t kReadSize = 4096;
  // The head may not grow beyond this many bytes.
  static constexpr size_t kMaxHeadSize = 1 << 20;

  explicit ResponseReader(ReadFunction read) : read_(std::move(read)) {}

  // Reads the status line and the headers up to the empty line. Errors:
  // "unexpected EOF" when the stream ends first, "malformed HTTP response %q", "malformed HTTP version %q", "malformed HTTP status code
  // %q", "malformed MIME header line: %s", or the read's own error.
  Result<ResponseHead> ReadHead();

  // The bytes read beyond what has been consumed so far.
  std::span<const uint8_t> Buffered() const {
    return std::span<const uint8_t>(buffer_).subspan(pos_);
  }

  // Copies the response body to `sink`: chunked, by Content-Length, or up to
  // the end of the stream; none for 1xx, 204 and 304. A body cut short gives
  // "unexpected EOF".
  Status CopyBody(const ResponseHead& head, const WriteFunction& sink);

 private:
  // Makes at least one more byte available; false at the end of the stream.
  Result<bool> fill();
  // The next line without its line end ("\n" or "\r\n").
  Result<std::string> readLine(bool in_head);
  // Passes `count` bytes (or everything up to the end when nullopt) on.
  Status copyBytes(std::optional<uint64_t> count, const WriteFunction& sink);

  ReadFunction read_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
};

}  // namespace kovra::nc

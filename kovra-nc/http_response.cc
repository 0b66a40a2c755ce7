/*
 * Parses an HTTP response from a pull-style byte source, keeping what it has read ahead. Lines and
 * body bytes come out of one buffer, where `pos_` marks the first unconsumed byte and `fill`
 * appends more when a caller runs short. ReadHead has to run before CopyBody, since the body
 * starts where the head's empty line ended. Whatever is left after the head stays available
 * through Buffered.
 */
#include "kovra-nc/http_response.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "encoding/ascii.h"
#include "utils/cmdline/flag_set.h"

namespace kovra::nc {
namespace {

// "HTTP/<digit>.<digit>"
bool isHttpVersion(std::string_view proto) {
  // The length test comes first so that indexes 5 to 7 exist. "HTTP/1.1" passes; "HTTP/1.10" has
  // nine characters and fails.
  return proto.size() == 8 && proto.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(proto[5])) &&
         proto[6] == '.' && std::isdigit(static_cast<unsigned char>(proto[7]));
}

const Error& errUnexpectedEof() {
  static const Error err = Error::New("unexpected EOF");
  return err;
}

}  // namespace

std::optional<std::string_view> ResponseHead::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (encoding::AsciiEqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Result<bool> ResponseReader::fill() {
  // The buffer is reset only when nothing is unread. Otherwise new bytes go behind the unread ones
  // and `pos_` keeps its meaning.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadSize);
  auto n = read_(std::span<uint8_t>(buffer_).subspan(old_size));
  if (!n) {
    // Drops the space added for the read, so that its zero bytes are not taken for received data.
    buffer_.resize(old_size);
    return std::unexpected(n.error());
  }
  buffer_.resize(old_size + *n);
  return *n > 0;
}

Result<std::string> ResponseReader::readLine(bool in_head) {
  // The offset stays right across fill(): `pos_` is reset only when no byte is unread, and then
  // this is 0.
  size_t scanned = 0;  // bytes after pos_ known to hold no line end
  for (;;) {
    auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ + scanned);
    auto nl = std::find(begin, buffer_.end(), uint8_t{'\n'});
    if (nl != buffer_.end()) {
      std::string line(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), nl);
      pos_ = static_cast<size_t>(nl - buffer_.begin()) + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = buffer_.size() - pos_;
    // Bounds a line whose end has not arrived yet, so a stream without "\n" cannot grow the buffer
    // forever.
    if (scanned > kMaxHeadSize) {
      return Fail(in_head ? "HTTP response header too long" : "malformed chunked encoding");
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(errUnexpectedEof());
  }
}

Result<ResponseHead> ResponseReader::ReadHead() {
  ResponseHead head;
  auto status_line = readLine(true);
  if (!status_line) return std::unexpected(status_line.error());
  // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK". Without a second space the whole
  // rest is the code and the reason stays empty.
  const size_t space = status_line->find(' ');
  if (space == std::string::npos) {
    return Fail("malformed HTTP response " + cmdline::QuoteText(*status_line));
  }
  head.proto = status_line->substr(0, space);
  std::string rest = status_line->substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  const size_t reason_at = rest.find(' ');
  const std::string code = rest.substr(0, reason_at);
  if (reason_at != std::string::npos) head.reason = rest.substr(reason_at + 1);
  if (!isHttpVersion(head.proto)) return Fail("malformed HTTP version " + cmdline::QuoteText(head.proto));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail("malformed HTTP status code " + cmdline::QuoteText(code));
  }
  // Three decimal digits were checked above, so std::stoi can neither throw nor overflow.
  head.status = std::stoi(code);

  // readLine bounds a single line; this sum bounds the head made of many short ones. Line ends are
  // not counted.
  size_t head_size = status_line->size();
  for (;;) {
    auto line = readLine(true);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) break;
    head_size += line->size();
    if (head_size > kMaxHeadSize) return Fail("HTTP response header too long");
    const size_t colon = line->find(':');
    // A leading blank would mark a folded continuation of the previous header, which is refused,
    // as is an empty name.
    if (colon == std::string::npos || colon == 0 || line->front() == ' ' || line->front() == '\t') {
      return Fail("malformed MIME header line: " + *line);
    }
    const std::string_view value =
        encoding::TrimAscii(std::string_view(*line).substr(colon + 1), encoding::kHttpBlanks);
    head.headers.emplace_back(line->substr(0, colon), std::string(value));
  }
  return head;
}

Status ResponseReader::copyBytes(std::optional<uint64_t> count, const WriteFunction& sink) {
  for (;;) {
    // Tested before fill(), so that a finished count does not wait for bytes the peer may never
    // send.
    if (count && *count == 0) return {};
    if (pos_ == buffer_.size()) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (count) return std::unexpected(errUnexpectedEof());
        return {};
      }
    }
    size_t take = buffer_.size() - pos_;
    // With 8 bytes wanted and 20 buffered, 8 go out and 12 stay for the next line or chunk.
    if (count && *count < take) take = static_cast<size_t>(*count);
    auto st = sink(std::span<const uint8_t>(buffer_).subspan(pos_, take));
    pos_ += take;
    if (count) *count -= take;
    if (!st) return st;
  }
}

Status ResponseReader::CopyBody(const ResponseHead& head, const WriteFunction& sink) {
  // The order decides: a status without a body wins over any header, chunked wins over
  // Content-Length, and with neither the body runs to the end of the stream.
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) return {};
  const auto te = head.Header("Transfer-Encoding");
  if (te && encoding::AsciiEqualsIgnoreCase(encoding::TrimAscii(*te, encoding::kHttpBlanks), "chunked")) {
    for (;;) {
      auto size_line = readLine(false);
      if (!size_line) return std::unexpected(size_line.error());
      // Chunk extensions after ";" are cut off: "E;ext=1" leaves "E", which is 14 in base 16.
      std::string_view size_text =
          encoding::TrimAscii(std::string_view(*size_line).substr(0, size_line->find(';')), encoding::kHttpBlanks);
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      // The number must use up the whole text: "8x" stops early and "0x8" stops after the 0, so
      // both fail, as does a value beyond 64 bits.
      if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) {
        return Fail("malformed chunked encoding");
      }
      if (size == 0) break;
      if (auto st = copyBytes(size, sink); !st) return st;
      // The line end after the chunk data is not part of its size. Text before it means that size
      // and data disagree.
      auto crlf = readLine(false);
      if (!crlf) return std::unexpected(crlf.error());
      if (!crlf->empty()) return Fail("malformed chunked encoding");
    }
    // Trailers up to the empty line.
    for (;;) {
      auto trailer = readLine(false);
      if (!trailer) return std::unexpected(trailer.error());
      if (trailer->empty()) return {};
    }
  }
  if (auto length = head.Header("Content-Length")) {
    std::string_view text = encoding::TrimAscii(*length, encoding::kHttpBlanks);
    uint64_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Fail("bad Content-Length " + cmdline::QuoteText(*length));
    }
    return copyBytes(count, sink);
  }
  return copyBytes(std::nullopt, sink);
}

}  // namespace kovra::nc

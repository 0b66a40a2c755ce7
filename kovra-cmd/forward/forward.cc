/*
 * Opens a tunnel with an HTTP CONNECT request and copies bytes through it in both directions.
 * Forward checks the protocol words, lets ConnectHttpProxy dial and read the answer's head, then
 * runs forwardOutput on the calling thread beside forwardInput on a helper. Both copies share the
 * one connection inside the ProxyTunnel, so the helper is joined before that tunnel goes out of
 * scope. Bytes read past the head are kept: after a 200 they are the tunnel's first data,
 * otherwise the start of the error body.
 */
#include "kovra-cmd/forward/forward.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "encoding/ascii.h"
#include "utils/logging/std_log.h"

namespace kovra::cmd {
namespace {

constexpr std::size_t kReadBufferSize = 4096;      // the answer is read in pieces of this size
// The size is compared before each read, so the buffer can reach 65536 + 4096 = 69632 bytes before
// the answer is given up.
constexpr std::size_t kMaxAnswerHeader = 64 * 1024;
constexpr std::size_t kRelayBufferSize = 128 * 1024;

struct AnswerHead {
  int code = 0;
  std::string status;  // "403 Forbidden"
  // Empty when the header is absent or not a plain decimal number; an unchunked body then runs to
  // the end of the connection.
  std::optional<std::size_t> content_length;
  bool chunked = false;
};

// Takes the status line and the header lines without the closing blank line. "HTTP/1.1 403
// Forbidden" gives code 403 and status "403 Forbidden"; a missing reason is accepted, because the
// code then reaches to the end of the line.
Result<AnswerHead> parseHead(std::string_view head) {
  const auto malformed = [&](std::string_view line) {
    return Fail(fmt::format("malformed HTTP response \"{}\"", line));
  };
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  // "HTTP/1.1 200 Connection established"
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) return malformed(line);
  std::string_view rest = line.substr(sp + 1);
  std::string_view code_text = rest.substr(0, rest.find(' '));
  AnswerHead answer;
  if (code_text.size() != 3) return malformed(line);
  auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), answer.code);
  // from_chars stops at the first character that is no digit, so the end pointer is compared too:
  // "20x" would otherwise pass as 20.
  if (ec != std::errc() || p != code_text.data() + code_text.size()) return malformed(line);
  answer.status = std::string(rest);
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not spoil the answer.
    if (colon == std::string_view::npos) continue;
    const std::string name = encoding::AsciiLower(encoding::TrimAscii(line.substr(0, colon), " \t\r"));
    const std::string_view value = encoding::TrimAscii(line.substr(colon + 1), " \t\r");
    if (name == "content-length") {
      std::size_t n = 0;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A value such as "12abc" is ignored as a whole. When the header is repeated, the last valid
      // value wins.
      if (e == std::errc() && q == value.data() + value.size()) answer.content_length = n;
    } else if (name == "transfer-encoding" && encoding::AsciiLower(value).find("chunked") != std::string::npos) {
      answer.chunked = true;
    }
  }
  return answer;
}

// Copies the body of a refusing answer to `write_error`: by its length, as
// chunks, or up to the end of the connection.
Status discardBody(platform::TcpConnection& conn, std::string buffered, const AnswerHead& head,
                   const RelayStreams& streams) {
  std::vector<char> buffer(kReadBufferSize);
  const auto fill = [&]() -> Result<bool> {
    auto n = conn.Read(buffer);
    if (!n) return std::unexpected(n.error());
    buffered.append(buffer.data(), *n);
    return *n > 0;
  };
  // Chunked framing is tested first, so a content length sent beside it has no effect.
  if (head.chunked) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffered.find("\r\n")) == std::string::npos) {
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return Fail("unexpected EOF");
      }
      // For "5\r\nhello\r\n0\r\n" the size is 5, the size line is erased, "hello" goes out and the
      // next size, 0, ends the body. Parsing stops at a character that is no hex digit, so an
      // extension after ";" is ignored.
      std::size_t size = 0;
      std::from_chars(buffered.data(), buffered.data() + eol, size, 16);
      buffered.erase(0, eol + 2);
      if (size == 0) return {};
      // The two extra bytes are the line break behind the chunk's data; they are waited for and
      // erased but not written.
      while (buffered.size() < size + 2) {
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return Fail("unexpected EOF");
      }
      streams.write_error(std::string_view(buffered).substr(0, size));
      buffered.erase(0, size + 2);
    }
  }
  // Without a length the count starts at SIZE_MAX, so in practice the end of the connection stops
  // the loop. With length 10 and 4 bytes buffered, 4 are written and 6 stay to be read.
  std::size_t left = head.content_length.value_or(SIZE_MAX);
  for (;;) {
    const std::size_t take = std::min(left, buffered.size());
    streams.write_error(std::string_view(buffered).substr(0, take));
    left -= take;
    buffered.clear();
    if (left == 0) return {};
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    // The end of the connection is the normal end of a body without a length, but cuts short one
    // that announced its length.
    if (!*more) return head.content_length ? Fail("unexpected EOF") : Status{};
  }
}

Status forwardInput(const RelayStreams& streams, platform::TcpConnection& conn) {
  std::vector<char> buffer(kRelayBufferSize);
  for (;;) {
    auto n = streams.read_input(buffer);
    if (!n) return Fail("Failed to forward data", n.error());
    if (*n == 0) break;
    if (auto st = conn.Write(std::span<const char>(buffer.data(), *n)); !st) {
      return Fail("Failed to forward data", st.error());
    }
  }
  // Reached only at the end of the input, not after a copy error. All input has been handed to the
  // connection by now, so a failure here is logged and the copy still counts as done.
  if (auto st = conn.CloseWrite(); !st) stdlog::Printf("failed to close write on target connection\n");
  return {};
}

Status forwardOutput(platform::TcpConnection& conn, const RelayStreams& streams) {
  std::vector<char> buffer(kRelayBufferSize);
  for (;;) {
    auto n = conn.Read(buffer);
    if (!n) return Fail("Failed to forward data", n.error());
    if (*n == 0) return {};
    if (auto st = streams.write_output(std::span<const char>(buffer.data(), *n)); !st) {
      return Fail("Failed to forward data", st.error());
    }
  }
}

}  // namespace

RelayStreams StandardStreams() {
  RelayStreams streams;
  streams.read_input = platform::ReadStandardInput;
  streams.write_output = platform::WriteStandardOutput;
  streams.close_output = platform::CloseStandardOutput;
  // Standard output carries the tunnel's bytes, so readable text must go to standard error.
  streams.write_error = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  return streams;
}

Result<ProxyTunnel> ConnectHttpProxy(std::string_view target, std::string_view bearer, std::string_view proxy,
                                     const RelayStreams& streams, std::chrono::milliseconds dial_timeout) {
  const std::string bearer_lower = encoding::AsciiLower(bearer);
  if (bearer_lower != "tcp") return Fail(fmt::format("unsupported http proxy bearer protocol: {}", bearer_lower));
  stdlog::Printf("connecting to {} via http proxy {}\n", target, proxy);
  auto conn = platform::TcpConnection::Dial(proxy, dial_timeout);
  if (!conn) return Fail("failed to connect to Kovra SSH Bastion", conn.error());

  const std::string request = fmt::format("CONNECT {} HTTP/1.1\r\n\r\n", target);
  if (auto st = conn->Write(request); !st) return Fail("failed to send http connect request", st.error());

  std::string buffered;
  std::vector<char> buffer(kReadBufferSize);
  std::size_t end;
  // Each pass searches the whole buffer, so a blank line split between two reads is still found.
  while ((end = buffered.find("\r\n\r\n")) == std::string::npos) {
    if (buffered.size() > kMaxAnswerHeader) {
      return Fail("failed to read http connect response", Error::New("header too long"));
    }
    auto n = conn->Read(buffer);
    if (!n) return Fail("failed to read http connect response", n.error());
    if (*n == 0) return Fail("failed to read http connect response", Error::New("unexpected EOF"));
    buffered.append(buffer.data(), *n);
  }
  // end + 2 keeps the line break of the last header line, while end + 4 below also skips the blank
  // line and leaves what follows the head.
  auto head = parseHead(std::string_view(buffered).substr(0, end + 2));
  if (!head) return Fail("failed to read http connect response", head.error());
  std::string rest = buffered.substr(end + 4);

  if (head->code == 200) return ProxyTunnel{*std::move(conn), std::move(rest)};

  // The refusal is the error the caller must see, so trouble while copying its body is only
  // logged.
  if (auto st = discardBody(*conn, std::move(rest), *head, streams); !st) {
    stdlog::Printf("Failed to discard response body: {}\n", st.error().Message());
  }
  return Fail(fmt::format("failed to connect to Kovra SSH Bastion: {}", head->status));
}

Status Forward(const RelayStreams& streams, std::string_view protocol, std::string_view target,
               std::string_view proxy_method, std::string_view bearer, std::string_view proxy) {
  if (!encoding::AsciiEqualsIgnoreCase(protocol, "tcp")) return Fail(fmt::format("unsupported protocol: {}", protocol));
  if (!encoding::AsciiEqualsIgnoreCase(proxy_method, "connect")) return Fail(fmt::format("unsupported proxy method: {}", proxy_method));
  auto tunnel = ConnectHttpProxy(target, bearer, proxy, streams);
  if (!tunnel) return std::unexpected(tunnel.error());
  platform::TcpConnection& conn = tunnel->connection;

  // These bytes came before anything forwardOutput will read, so they must be written first to
  // keep the stream in order.
  if (!tunnel->first_bytes.empty()) {
    if (auto st = streams.write_output(tunnel->first_bytes); !st) {
      stdlog::Printf("{}\n", st.error().Message());
    }
  }
  std::thread input([&streams, &conn] {
    if (auto st = forwardInput(streams, conn); !st) stdlog::Printf("{}\n", st.error().Message());
  });
  if (auto st = forwardOutput(conn, streams); !st) stdlog::Printf("{}\n", st.error().Message());
  // Ends the tunnel; a blocked input copy stops at its next write.
  conn.Shutdown();
  // The helper holds references to conn and streams, and destroying a thread that was not joined
  // would terminate the program.
  input.join();
  if (auto st = streams.close_output(); !st) stdlog::Printf("failed to close stdout\n");
  return {};
}

}  // namespace kovra::cmd

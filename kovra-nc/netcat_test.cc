// kovra-nc against a stand-in agent proxy on a UNIX socket: the command line
// and its messages, the exact CONNECT request, the 200 answer with tunnel
// bytes behind it, refusals, a proxy that goes away early, and which side's
// end finishes the relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kovra-nc/http_response.h"
#include "kovra-nc/port.h"
#include "tests/support/run_command.h"

namespace kovra::nc {
namespace {

using testing::CommandOptions;
using testing::CommandResult;
using ::testing::MatchesRegex;

// ---- the stand-in proxy ---------------------------------------------------

void writeAll(int fd, std::string_view data) {
  // A send may take only part of the data, hence the loop. MSG_NOSIGNAL keeps a client that has
  // already closed from ending the test process with SIGPIPE; the error just stops the writing.
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the request's empty line; returns what came (all of it).
std::string readRequest(int fd) {
  std::string got;
  // One byte per read, so that tunnel data sent right behind the request stays in the socket for
  // readExactly.
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
  return got;
}

// Never takes more than `count` bytes. An early end or an error gives a shorter string, which
// shows up in the caller's comparison.
std::string readExactly(int fd, size_t count) {
  std::string got;
  char buf[256];
  while (got.size() < count) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// True when the peer has sent nothing more, not even its end, for `ms`.
bool quietFor(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // Only a timeout gives 0. Data, the peer's end and an error all make poll return something else,
  // so each of them counts as noise.
  return ::poll(&p, 1, ms) == 0;
}

// True when the peer's end arrives within `ms` with no more data.
bool endsWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  // An end reads as 0 bytes, while a stray data byte reads as 1 and makes the answer false.
  return ::read(fd, &c, 1) == 0;
}

// Listens on a UNIX socket and runs `script` with the first connection on a
// thread of its own; the connection closes when the script returns.
class FakeProxy {
 public:
  // Binding and listening happen on the calling thread, before the script's thread starts. A
  // client may therefore connect as soon as the constructor returns, even if accept has not been
  // reached yet.
  FakeProxy(const std::string& path, std::function<void(int fd)> script) : path_(path) {
    ::unlink(path.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_fd_, POLLIN, 0};
      // The time limit lets the thread finish, and the destructor's join return, when the program
      // under test never connects.
      if (::poll(&p, 1, 20000) != 1) return;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  // Joining waits for the script to end. Tests put the proxy in an inner block for this reason:
  // once the block closes, the variables written by the script can be read without a lock.
  ~FakeProxy() {
    thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  std::thread thread_;
};

class NetcatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a directory of its own, so the fixed socket name does not clash between
    // tests.
    auto dir = testing::ScopedTempDir::Create("kovra-nc-");
    ASSERT_TRUE(dir.has_value());
    dir_ = std::make_unique<testing::ScopedTempDir>(std::move(*dir));
    socket_ = dir_->path() + "/proxy.42";
  }

  // Runs the built program with `args` behind its path. A relay that fails to end is reported
  // through the timeout instead of hanging the test.
  CommandResult nc(std::vector<std::string> args, CommandOptions options = {}) {
    args.insert(args.begin(), KOVRA_NC_PATH);
    options.timeout = std::chrono::seconds(20);
    auto result = testing::RunCommand(args, options);
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    return result.value_or(CommandResult{});
  }

  // Runs kovra-nc towards host:port through a proxy that answers `answer`
  // and closes; returns the request the proxy saw.
  std::string requestFor(const std::string& host, const std::string& port, CommandResult* result = nullptr) {
    std::string request;
    CommandResult r;
    {
      // The script fills `request` on the proxy's thread, so it is returned only after this block
      // has joined that thread. The refusal with an empty body makes the program exit at once,
      // with status 1 and no relay.
      FakeProxy proxy(socket_, [&](int fd) {
        request = readRequest(fd);
        writeAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
      });
      r = nc({"-x", socket_, host, port});
    }
    if (result != nullptr) *result = r;
    return request;
  }

  // A proxy answer that kovra-nc must give up on: status 1, the text it
  // prints to standard error, nothing on standard output.
  struct AnswerCase {
    // `name` only labels a failed expectation; `err` has to match standard error in full.
    std::string name, answer, err;
  };

  // N is deduced from the array, so a table can be passed without its length.
  template <std::size_t N>
  void expectFailures(const AnswerCase (&cases)[N]) {
    for (const AnswerCase& c : cases) {
      CommandResult r;
      {
        // Every case listens anew on the same path, which works because the previous proxy has
        // closed and unlinked its socket by then.
        FakeProxy proxy(socket_, [&](int fd) {
          // The request is consumed before answering, so the program has finished its write and
          // the close leaves no unread input behind.
          readRequest(fd);
          writeAll(fd, c.answer);
        });
        r = nc({"-x", socket_, "host", "22"});
      }
      EXPECT_EQ(r.exit_code, 1) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    }
  }

  std::unique_ptr<testing::ScopedTempDir> dir_;
  std::string socket_;
};

// ---- command line ---------------------------------------------------------

TEST_F(NetcatTest, VersionHelpAndBadOptions) {
  CommandResult v = nc({"-v"});
  EXPECT_EQ(v.exit_code, 0);
  // MatchesRegex covers the whole output, so extra text before or after fails too. The version
  // number is spelled out and has to change along with the program's.
  EXPECT_THAT(v.out, MatchesRegex("Kovra Netcat\nVersion 31\\.0 \\([^)]+\\)\nBuild date [-0-9: ]+\n"));
  EXPECT_EQ(v.err, "");

  const std::string usage = "usage: kovra-nc [-x proxyaddr] host port\n";
  // main defines "-h" as a flag of its own but not "-help", which has to come back from the parser
  // as a help request. Both must look the same to the user.
  for (const char* help : {"-h", "-help"}) {
    CommandResult h = nc({help});
    EXPECT_EQ(h.exit_code, 0) << help;
    EXPECT_EQ(h.out, usage) << help;
    EXPECT_EQ(h.err, "") << help;
  }

  // The error goes to standard error and the usage to standard output, with status 2. Errors that
  // main finds after parsing give status 1 and no usage.
  CommandResult bad = nc({"-q", "host", "22"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -q\n");
  EXPECT_EQ(bad.out, usage);

  CommandResult no_value = nc({"-x"});
  EXPECT_EQ(no_value.exit_code, 2);
  EXPECT_EQ(no_value.err, "flag needs an argument: -x\n");
}

// The checks run as argument count, port, proxy address, and only the first failure is printed.
// The "host", "ssh" row has both a bad port and no proxy, and must name the port. Nothing listens
// at "/nowhere", but each row using it fails before a connection is tried.
TEST_F(NetcatTest, ArgumentErrorsInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Missing host and port\n"},
      {{"-x", "/nowhere", "host"}, "Missing host and port\n"},
      {{"-x", "/nowhere", "host", "22", "extra"}, "Missing host and port\n"},
      {{"-x", "/nowhere", "host", "0"}, "Invalid port\n"},
      {{"-x", "/nowhere", "host", "65536"}, "Invalid port\n"},
      // Port first: the host is read as the port.
      {{"-x", "/nowhere", "22", "host"}, "Invalid port\n"},
      // The port is checked before the proxy address.
      {{"host", "ssh"}, "Invalid port\n"},
      {{"host", "22"}, "Missing proxyaddr\n"},
      {{"-x", "", "host", "0x16"}, "Missing proxyaddr\n"},
  };
  for (const Case& c : cases) {
    CommandResult r = nc(c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    // Empty output also shows that these errors do not print the usage.
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

TEST(PortTest, PlatformIntegerNotation) {
  struct Case {
    const char* text;
    // 0 can serve as the mark for refusal because port 0 is itself refused.
    int expected;  // 0: refused
  } cases[] = {
      {"22", 22},       {"0x16", 22},   {"0X16", 22},       {"026", 22},     {"0o26", 22},
      {"0b10110", 22},  {"+22", 22},    {"2_2", 22},        {"0x_16", 22},   {"1", 1},
      {"65535", 65535}, {"0xffff", 65535},
      {"0", 0},         {"-22", 0},     {"65536", 0},       {"4294967318", 0},  // 2^32 + 22
      {"", 0},          {" 22", 0},     {"22 ", 0},         {"ssh", 0},      {"08", 0},
      {"0x", 0},        {"_22", 0},     {"22_", 0},         {"2__2", 0},     {"+", 0},
      {"99999999999999999999", 0},
  };
  // The accepted spellings of 22 work out as 0x16 = 16 + 6, 026 = 2 * 8 + 6 and 0b10110 = 16 + 4 +
  // 2. "08" fails because a leading 0 means octal, which has no digit 8. An underscore may stand
  // between digits or after a base prefix, but not first, last or doubled. "4294967318" would pass
  // as 22 if the value were cut to 32 bits before the range check.
  for (const Case& c : cases) {
    const std::optional<uint16_t> port = ParsePort(c.text);
    if (c.expected == 0) {
      EXPECT_FALSE(port.has_value()) << c.text;
    } else {
      // Comparing optionals makes a refused port a failed expectation rather than a read of an
      // empty optional.
      EXPECT_EQ(port, std::optional<uint16_t>(static_cast<uint16_t>(c.expected))) << c.text;
    }
  }
}

// ---- the request ----------------------------------------------------------

TEST_F(NetcatTest, SendsConnectWithTheHostAsWrittenAndTheDecimalPort) {
  // The host goes into the request untouched, slash and brackets included, while the port is
  // parsed and printed again in decimal: "2_222" becomes 2222.
  struct Case {
    std::string host, port, request;
  } cases[] = {
      {"host", "0x16", "CONNECT host:22 HTTP/1.1\r\n\r\n"},
      {"host", "026", "CONNECT host:22 HTTP/1.1\r\n\r\n"},
      {"host", "+0b10110", "CONNECT host:22 HTTP/1.1\r\n\r\n"},
      {"relay01/10.0.0.5", "2_222", "CONNECT relay01/10.0.0.5:2222 HTTP/1.1\r\n\r\n"},
      {"[::1]", "65535", "CONNECT [::1]:65535 HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    CommandResult r;
    EXPECT_EQ(requestFor(c.host, c.port, &r), c.request) << c.port;
    // Status 1 comes from the 503 that requestFor's proxy sends, not from the arguments.
    EXPECT_EQ(r.exit_code, 1);
  }
}

// ---- the answer -----------------------------------------------------------

TEST_F(NetcatTest, TunnelBytesBehindThe200ComeFirstThenBothWays) {
  std::string from_client;
  CommandResult r;
  {
    FakeProxy proxy(socket_, [&](int fd) {
      readRequest(fd);
      // The answer and the target's banner in one write.
      writeAll(fd, "HTTP/1.1 200 OK\r\n\r\nSSH-2.0-target\r\n");
      // "client hello" is 12 bytes. The script has to count, because the program does not pass on
      // the end of its input and reading to the end would block.
      from_client = readExactly(fd, 12);
      writeAll(fd, "after");
    });
    CommandOptions options;
    options.stdin_data = "client hello";
    r = nc({"-x", socket_, "host", "22"}, options);
  }
  EXPECT_EQ(r.exit_code, 0);
  // The banner arrives together with the head and is written from the reader's buffer before the
  // relay loop starts, so it must precede "after". The script's return then closes the connection
  // and ends the program with status 0.
  EXPECT_EQ(r.out, "SSH-2.0-target\r\nafter");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(from_client, "client hello");
}

TEST_F(NetcatTest, RefusalsPrintTheBodyAndFail) {
  // The rows cover each way a body can end. In "chunked", 8 counts "Service " and E, or 14, counts
  // "not available" with its newline. In "to the end" only the close marks the end. In "cut short"
  // 5 of the 50 announced bytes arrive, and they are printed before the error. The 201 row shows
  // that another success status does not open a tunnel.
  const AnswerCase cases[] = {
      {"aborted", "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 8\r\n\r\naborted\n",
       "aborted\n"},
      {"no body", "HTTP/1.1 405 Method Not Allowed\r\nAllow: CONNECT\r\nContent-Length: 0\r\n\r\n", ""},
      {"chunked", "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "8\r\nService \r\nE\r\nnot available\n\r\n0\r\n\r\n",
       "Service not available\n"},
      {"to the end", "HTTP/1.0 500 Internal Server Error\r\n\r\nInternal error\n", "Internal error\n"},
      {"bare line ends", "HTTP/1.1 503 Service Unavailable\nContent-Length: 6\n\nNot lo", "Not lo"},
      {"cut short", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\nabcde",
       "abcdeFailed to discard response body: unexpected EOF\n"},
      {"200 is exact", "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nno\n", "no\n"},
  };
  expectFailures(cases);
}

TEST_F(NetcatTest, NoUsableAnswer) {
  // Here no complete head can be parsed. "closed in the head" has a good 200 line but no empty
  // line after the headers, so the relay must not start. "2000" is refused for its four digits.
  const AnswerCase cases[] = {
      {"closed at once", "", "unexpected EOF\n"},
      {"closed in the head", "HTTP/1.1 200 OK\r\nServer: x\r\n", "unexpected EOF\n"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\"\n"},
      {"bad code", "HTTP/1.1 2000 OK\r\n\r\n", "malformed HTTP status code \"2000\"\n"},
      {"bad version", "HTTX/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTX/1.1\"\n"},
      {"bad header", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here\n"},
  };
  expectFailures(cases);

  // The last proxy removed its socket file when it was destroyed, so connecting now finds no such
  // path.
  CommandResult missing = nc({"-x", socket_, "host", "22"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "dial unix " + socket_ + ": connect: no such file or directory\n");
}

// ---- how the relay ends ---------------------------------------------------

TEST_F(NetcatTest, EndOfStandardInputLeavesTheTunnelOpen) {
  std::string from_client;
  // Starts false, so the test also fails if the script never gets as far as the check.
  bool quiet = false;
  CommandResult r;
  {
    FakeProxy proxy(socket_, [&](int fd) {
      readRequest(fd);
      writeAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
      // Reads just the 5 bytes of "hello"; anything beyond them, including an end, is left for the
      // quiet check.
      from_client = readExactly(fd, 5);
      // Standard input has ended by now; nothing, not even an end, follows.
      quiet = quietFor(fd, 300);
      writeAll(fd, "bye");
    });
    CommandOptions options;
    options.stdin_data = "hello";
    r = nc({"-x", socket_, "host", "22"}, options);
  }
  EXPECT_EQ(from_client, "hello");
  EXPECT_TRUE(quiet);
  EXPECT_EQ(r.exit_code, 0);
  // "bye" was sent after standard input had ended, so its arrival shows that the other direction
  // still worked.
  EXPECT_EQ(r.out, "bye");
  EXPECT_EQ(r.err, "");
}

TEST_F(NetcatTest, EndFromTheFarSideEndsTheProgramWhileInputIsOpen) {
  bool closed = false;
  CommandResult r;
  {
    // Shutting down only the write side gives the program its end of stream while the script can
    // still read. That lets endsWithin observe the program closing its own side.
    FakeProxy proxy(socket_, [&](int fd) {
      readRequest(fd);
      writeAll(fd, "HTTP/1.1 200 OK\r\n\r\n");
      EXPECT_EQ(readExactly(fd, 4), "ping");
      writeAll(fd, "pong");
      ::shutdown(fd, SHUT_WR);
      // The program closes its side too once it has seen our end.
      closed = endsWithin(fd, 10000);
    });
    CommandOptions options;
    options.stdin_data = "ping";
    // With input held open, the relay can finish only if the far side's end also stops the thread
    // reading standard input; otherwise nc() runs into its timeout.
    options.keep_stdin_open = true;
    r = nc({"-x", socket_, "host", "22"}, options);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "pong");
  EXPECT_EQ(r.err, "");
}

// ---- the response reader on its own ---------------------------------------

TEST(ResponseReaderTest, ReadsInBufferSizedPiecesAndKeepsTheRest) {
  // A head longer than one read, then tunnel bytes.
  std::string head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
  // The head is 17 + 7 + 6000 + 4 = 6028 bytes, so with "tail" the stream has 6032. The first read
  // brings 4096 bytes, ending inside the X-Pad line, and the second brings the other 1936.
  std::string stream = head + "tail";
  size_t at = 0;
  std::vector<size_t> reads;
  ResponseReader reader([&](std::span<uint8_t> out) -> Result<size_t> {
    reads.push_back(out.size());
    // Once the stream is used up this gives 0, which the reader takes as the end.
    const size_t n = std::min(out.size(), stream.size() - at);
    std::memcpy(out.data(), stream.data() + at, n);
    at += n;
    return n;
  });
  auto parsed = reader.ReadHead();
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->status, 200);
  // The lookup in lower case checks that names ignore case. A length of exactly 6000 checks that
  // the blank after the colon was trimmed.
  EXPECT_EQ(parsed->Header("x-pad")->size(), 6000u);
  auto rest = reader.Buffered();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "tail");
  // The space offered stays at kReadSize even when unread bytes are already in the buffer.
  for (size_t n : reads) EXPECT_EQ(n, ResponseReader::kReadSize);
}

TEST(ResponseReaderTest, BodiesAcrossReadBoundaries) {
  // Every read brings one byte, so lines and chunks end at read boundaries.
  const std::string stream =
      "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n"
      "8\r\nService \r\nE;ext=1\r\nnot available\n\r\n0\r\nTrailer: x\r\n\r\n";
  size_t at = 0;
  // "\r" and "\n" always arrive in separate reads here, so the reader has to keep a partial line
  // and go on searching from where it stopped.
  ResponseReader reader([&](std::span<uint8_t> out) -> Result<size_t> {
    if (at == stream.size()) return 0;
    out[0] = static_cast<uint8_t>(stream[at++]);
    return 1;
  });
  auto head = reader.ReadHead();
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  std::string body;
  auto copied = reader.CopyBody(*head, [&](std::span<const uint8_t> data) -> Status {
    // The sink gets the body in many small pieces, so it must append rather than assign.
    body.append(data.begin(), data.end());
    return {};
  });
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  EXPECT_EQ(body, "Service not available\n");
  // The source hands out single bytes, so reaching the end proves that CopyBody also consumed the
  // trailer and the final empty line.
  EXPECT_EQ(at, stream.size());
}

}  // namespace
}  // namespace kovra::nc

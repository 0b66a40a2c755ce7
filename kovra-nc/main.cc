// kovra-nc: relays standard input and output through the Kovra agent proxy.
//
// Meant as an SSH ProxyCommand: "kovra-nc -x $KOVRA_AGENT_PROXY %h %p" asks
// the proxy socket for "CONNECT host:port", checks for a 200 answer, then
// copies bytes both ways. The far side decides when the relay ends: the end
// of standard input is not passed on, and the end of the connection ends the
// program even while standard input is still open.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kovra-nc/http_response.h"
#include "kovra-nc/port.h"
#include "kovra-nc/unix_io.h"
#include "utils/cmdline/flag_set.h"
#include "version/version.h"

namespace kovra::nc {
namespace {

constexpr const char* kProgramTitle = "Kovra Netcat";
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr size_t kCopySize = 32 * 1024;

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void reportForwardError(const Error& err) {
  (void)WriteStderr(fmt::format("Failed to forward data: {}\n", err.Message()));
}

// Standard input to the connection, on its own thread, until input ends, a
// write fails or Stop(). The end of input leaves the connection open in both
// directions.
class InputCopy {
 public:
  InputCopy(StandardInput& input, ProxySocket& conn)
      : input_(input), conn_(conn), thread_([this] { run(); }) {}
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;
  ~InputCopy() {
    Stop();
    thread_.join();
  }

  // Failures after this point are the relay's own shutdown and go unreported.
  void Stop() {
    stopping_ = true;
    input_.Stop();
  }

 private:
  void run() {
    std::vector<uint8_t> buf(kCopySize);
    for (;;) {
      auto n = input_.Read(buf);
      Status st;
      if (!n) {
        st = std::unexpected(n.error());
      } else if (*n == 0) {
        return;
      } else {
        st = conn_.Write(std::span<const uint8_t>(buf).first(*n));
      }
      if (!st) {
        if (!stopping_) reportForwardError(st.error());
        return;
      }
    }
  }

  StandardInput& input_;
  ProxySocket& conn_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: starts once the members above exist
};

// Steps 5 on: connect, ask, check, relay. The exit status.
int relay(const std::string& proxy, const std::string& host, uint16_t port) {
  IgnoreBrokenPipe();
  auto conn = ProxySocket::Dial(proxy, kDialTimeout);
  if (!conn) {
    (void)WriteStderr(conn.error().Message() + "\n");
    return 1;
  }
  const std::string request = fmt::format("CONNECT {}:{} HTTP/1.1\r\n\r\n", host, port);
  if (auto st = conn->Write(bytes(request)); !st) {
    (void)WriteStderr(st.error().Message() + "\n");
    return 1;
  }

  ResponseReader reader([&conn](std::span<uint8_t> out) { return conn->Read(out); });
  auto head = reader.ReadHead();
  if (!head) {
    (void)WriteStderr(head.error().Message() + "\n");
    return 1;
  }
  if (head->status != 200) {
    // The proxy's message text is the body.
    const WriteFunction to_stderr = [](std::span<const uint8_t> data) { return WriteStderr(data); };
    if (auto st = reader.CopyBody(*head, to_stderr); !st) {
      (void)WriteStderr(fmt::format("Failed to discard response body: {}\n", st.error().Message()));
    }
    return 1;
  }

  // The target's first bytes may have come in the same read as the answer.
  if (auto early = reader.Buffered(); !early.empty()) {
    if (auto st = WriteStdout(early); !st) reportForwardError(st.error());
  }

  auto input = StandardInput::Open();
  if (!input) {
    (void)WriteStderr(input.error().Message() + "\n");
    return 1;
  }
  {
    InputCopy input_copy(*input, *conn);
    std::vector<uint8_t> buf(kCopySize);
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) {
        reportForwardError(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto st = WriteStdout(std::span<const uint8_t>(buf).first(*n)); !st) {
        reportForwardError(st.error());
        break;
      }
    }
    // The far side is done: stop reading standard input without waiting for
    // it to end, and wake a write blocked on the connection.
    input_copy.Stop();
    conn->Shutdown();
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::string program = cmdline::ProgramName(argc > 0 ? argv[0] : "kovra-nc");
  const std::string usage = fmt::format("usage: {} [-x proxyaddr] host port\n", program);
  cmdline::FlagSet flags(program);
  std::string proxy;
  bool version = false, help = false;
  flags.String(&proxy, "x", "", "Kovra agent proxy UNIX-domain socket address.");
  flags.Bool(&version, "v", false, "Output version information and exit");
  flags.Bool(&help, "h", false, "Output help and exit");
  const cmdline::ParseOutcome outcome = flags.Parse(argc, argv);
  switch (outcome.status) {
    case cmdline::ParseStatus::kOk:
      break;
    case cmdline::ParseStatus::kHelp:
      (void)WriteStdout(bytes(usage));
      return 0;
    case cmdline::ParseStatus::kError:
      (void)WriteStderr(outcome.error + "\n");
      (void)WriteStdout(bytes(usage));
      return 2;
  }

  if (version) {
    (void)WriteStdout(bytes(fmt::format("{}\nVersion {} ({})\nBuild date {}\n", kProgramTitle, version::Version(),
                                        version::BuildRevision(), version::BuildDate())));
    return 0;
  }
  if (help) {
    (void)WriteStdout(bytes(usage));
    return 0;
  }
  if (flags.Args().size() != 2) {
    (void)WriteStderr("Missing host and port\n");
    return 1;
  }
  const std::string& host = flags.Args()[0];
  const std::optional<uint16_t> port = ParsePort(flags.Args()[1]);
  if (!port) {
    (void)WriteStderr("Invalid port\n");
    return 1;
  }
  if (proxy.empty()) {
    (void)WriteStderr("Missing proxyaddr\n");
    return 1;
  }
  return relay(proxy, host, *port);
}

}  // namespace
}  // namespace kovra::nc

int main(int argc, char** argv) { return kovra::nc::main(argc, argv); }

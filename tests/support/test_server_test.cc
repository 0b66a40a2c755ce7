/*
 * Exercises a live TestServer from the outside, over real loopback sockets, and checks RunCommand
 * on its own. HTTPS requests go through a Python child process, so certificate checks are done by
 * an independent TLS client, while the bastion tests speak raw TCP through small socket helpers.
 * The fixture tests get a fresh server each, so call logs, faults and host mappings set up by one
 * do not reach another. The lifetime test starts its own server instead, because it has to look at
 * what remains after destruction.
 */
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_command.h"

namespace kovra::testing {
namespace {

// Fetches URL with Python's TLS stack trusting CA; prints "status body".
constexpr const char* kFetch = R"py(
import ssl, sys, urllib.request, urllib.error
ctx = ssl.create_default_context(cafile=sys.argv[1])
try:
    with urllib.request.urlopen(sys.argv[2], context=ctx, timeout=20) as r:
        print(r.status, r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
except urllib.error.URLError as e:
    print("ERROR", e.reason)
    sys.exit(3)
)py";

// An HTTP error status still exits with 0 and prints like a success, because the script catches
// HTTPError first; exit code 3 means a URLError such as a failed handshake. print ends the output
// with a newline, so a 503 with body "maintenance" arrives as "503 maintenance\n".
Result<CommandResult> fetch(const std::string& ca, const std::string& url) {
  return RunCommand({"/usr/bin/python3", "-c", kFetch, ca, url});
}

class TestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestServer::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference
    // server_ without a null check.
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }
  std::unique_ptr<TestServer> server_;
};

TEST_F(TestServerTest, WritesItsFilesAndServesHttpsWithItsCa) {
  for (const auto& path : {server_->CaPemPath(), server_->CertPemPath(),
                           server_->UntrustedCaPemPath(), server_->UntrustedCertPemPath(),
                           server_->SshCaPubPath()}) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
  // rfind with position 0 can match only at the start, which makes this a prefix test; the port
  // after the colon is left open.
  EXPECT_EQ(server_->BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(server_->SshCaPublicKey().rfind("ssh-ed25519 ", 0), 0u);

  auto ok = fetch(server_->CaPemPath(), server_->BaseUrl() + "/auth/api/v1/status");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0) << ok->err;
  EXPECT_EQ(ok->out.rfind("200 ", 0), 0u) << ok->out;
  EXPECT_NE(ok->out.find("\"version\""), std::string::npos);

  // The untrusted listener is refused with the main CA, accepted with its own.
  auto refused = fetch(server_->CaPemPath(), server_->UntrustedUrl() + "/auth/api/v1/status");
  ASSERT_TRUE(refused);
  // The script prints the URLError reason to stdout, so the verification failure is looked for in
  // out, not err.
  EXPECT_EQ(refused->exit_code, 3) << refused->out << refused->err;
  EXPECT_NE(refused->out.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos);
  auto own = fetch(server_->UntrustedCaPemPath(), server_->UntrustedUrl() + "/auth/api/v1/status");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->out.rfind("200 ", 0), 0u) << own->out << own->err;

  // The role store refuses a call without a bearer token with its error body.
  auto anon = fetch(server_->CaPemPath(), server_->BaseUrl() + "/role-store/api/v1/users/current");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->out.rfind("401 ", 0), 0u) << anon->out;
  EXPECT_NE(anon->out.find("\"error_code\""), std::string::npos);
}

TEST_F(TestServerTest, ControlEndpointReportsCallsAndInjectsFaults) {
  // With times at 1 the fault is used up by the first matching request: the first fetch sees 503,
  // the second the normal 200.
  ASSERT_TRUE(server_->AddFault({{"method", "GET"},
                                 {"path", "/auth/api/v1/status"},
                                 {"status", 503},
                                 {"body", "maintenance"},
                                 {"times", 1}}));
  auto first = fetch(server_->CaPemPath(), server_->BaseUrl() + "/auth/api/v1/status");
  auto second = fetch(server_->CaPemPath(), server_->BaseUrl() + "/auth/api/v1/status");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->out, "503 maintenance\n");
  EXPECT_EQ(second->out.rfind("200 ", 0), 0u);

  auto calls = server_->Calls();
  ASSERT_TRUE(calls) << calls.error().Message();
  // The log holds the two fetches but not the control request that added the fault. The fatal
  // assertion also guards the indexing below.
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0]["method"], "GET");
  EXPECT_EQ((*calls)[0]["path"], "/auth/api/v1/status");
  EXPECT_EQ((*calls)[0]["status"], 503);
  EXPECT_EQ((*calls)[1]["status"], 200);
  // The sequence number acts as an exclusive lower bound: passing that of the first call leaves
  // just the second.
  auto later = server_->Calls((*calls)[0]["seq"].get<int>());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 1u);

  auto state = server_->State();
  ASSERT_TRUE(state);
  EXPECT_GE((*state)["tls_handshakes"]["main"].get<int>(), 2);

  ASSERT_TRUE(server_->PatchScenario({{"server_version", "9.9.9 patched"}}));
  auto patched = fetch(server_->CaPemPath(), server_->BaseUrl() + "/auth/api/v1/status");
  ASSERT_TRUE(patched);
  EXPECT_NE(patched->out.find("9.9.9 patched"), std::string::npos);

  // Reset has to drop the three fetches made so far from the call log.
  ASSERT_TRUE(server_->Reset());
  auto none = server_->Calls();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(server_->Control("POST", "/faults", "{}").value().status == 200);
}

// A loopback socket: listening on a free port (Listen) or connected (Connect).
int listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still zero from the value initialisation, so bind lets the kernel choose a free
  // port; getsockname then writes the chosen one back into addr.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Bounds each recv to 20 seconds, so a silent peer ends the callers' read loops with an error
  // instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a CONNECT to the bastion; yields the answer head and keeps `fd` open.
std::string bastionConnect(int fd, const std::string& target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program. The empty result then fails the caller's prefix check.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return {};
  }
  // Reading one byte at a time stops exactly after the blank line, so a refusal body or relayed
  // data stays in the socket for the caller's own recv.
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
  return answer;
}

TEST_F(TestServerTest, BastionRelaysToMappedHostsAndRefusesOthers) {
  int refused = connect(server_->BastionPort());
  ASSERT_GE(refused, 0);
  EXPECT_EQ(bastionConnect(refused, "192.0.2.1:22").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  std::string body;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(refused, buf, sizeof buf, 0)) > 0) body.append(buf, static_cast<size_t>(n));
  ::close(refused);
  EXPECT_EQ(body, "access to 192.0.2.1:22 is not permitted\n");

  // host-db's SSH service, mapped to a listener of this test.
  int port = 0;
  int listener = listen(port);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(server_->SetHostService("host-db", "db.example.test", 2222, port));
  int fd = connect(server_->BastionPort());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bastionConnect(fd, "db.example.test:2222").rfind("HTTP/1.1 200 ", 0), 0u);
  int target = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(target, 0);
  // 14 is the 12 characters of the banner plus CR and LF, without the terminating null.
  ASSERT_EQ(::send(target, "SSH-2.0-test\r\n", 14, MSG_NOSIGNAL), 14);
  std::string got;
  // TCP may deliver the banner in pieces, so reading goes on until 14 bytes have arrived or the
  // connection ends.
  while (got.size() < 14 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "SSH-2.0-test\r\n");
  ::close(target);
  ::close(fd);
  ::close(listener);
  auto state = server_->State();
  ASSERT_TRUE(state);
  // Both CONNECT attempts are recorded, the refused one as well as the relayed one.
  EXPECT_EQ((*state)["bastion"].size(), 2u);
  EXPECT_FALSE(server_->SetHostService("no-such-host", "x", 22));
}

TEST(TestServerLifetime, ScenarioFileIsUsedAndEverythingIsCleanedUp) {
  nlohmann::json scenario = {{"server_version", "7.1.0 from file"}};
  std::string temp_dir;
  pid_t pid = -1;
  {
    auto started = TestServer::Start({.scenario = scenario, .https_ports_ending_in_443 = true});
    ASSERT_TRUE(started) << started.error().Message();
    auto& server = **started;
    // The directory and process id are copied out here because the server is destroyed at the end
    // of this block, and the checks after it need both.
    temp_dir = server.TempDir();
    pid = server.Pid();
    // A port such as 18443 passes, since 18443 % 1000 is 443.
    EXPECT_EQ(server.Port() % 1000, 443);
    auto token = server.IssueToken("alice");
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_FALSE((*token)["access_token"].get<std::string>().empty());
    auto status = fetch(server.CaPemPath(), server.BaseUrl() + "/auth/api/v1/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->out.find("7.1.0 from file"), std::string::npos) << status->out;
  }
  EXPECT_FALSE(std::filesystem::exists(temp_dir));
  // Signal 0 delivers nothing and only probes for the process. An unreaped zombie would still be
  // found, so this also requires the destructor to have waited for its child.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(RunCommandTest, CapturesOutputStatusAndInput) {
  // cat echoes stdin unchanged, so out has no newline, while echo adds one to err.
  auto r = RunCommand({"sh", "-c", "cat; echo err >&2; exit 3"},
                      {.stdin_data = "from stdin", .env = {"X=1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "from stdin");
  EXPECT_EQ(r->err, "err\n");
  auto slow = RunCommand({"sleep", "5"}, {.timeout = std::chrono::milliseconds(200)});
  // Running out of time is still a successful Result; the timeout shows in timed_out and in the
  // shell-style exit code, 128 + 9 = 137 for SIGKILL.
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->exit_code, 128 + SIGKILL);
}

}  // namespace
}  // namespace kovra::testing

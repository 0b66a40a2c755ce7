// Windows side of TestServer: a test program under wine attaches to the
// server that the CTest fixture of kovra_windows_server_test started on the
// Linux side, and reaches its control endpoint over Winsock. The state
// file's paths are Linux paths, which wine opens on the drive of the working
// directory (Z: under CTest).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/support/test_server.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/host_command.h"

namespace kovra::testing {
namespace {

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// One blocking HTTP/1.1 exchange with a loopback port, Connection: close.
Result<HttpAnswer> httpExchange(int port, std::string_view method, std::string_view path,
                                std::string_view body) {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail("control: socket failed");
  struct Closer {
    SOCKET s;
    ~Closer() { closesocket(s); }
  } closer{s};
  DWORD timeout_ms = 30000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fail("control: connect failed");
  std::string req;
  req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n";
  req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  std::string_view left(req);
  while (!left.empty()) {
    const int n = send(s, left.data(), static_cast<int>(left.size()), 0);
    if (n <= 0) return Fail("control: send failed");
    left.remove_prefix(static_cast<size_t>(n));
  }
  std::string resp;
  char buf[16384];
  while (true) {
    const int n = recv(s, buf, sizeof buf, 0);
    if (n < 0) return Fail("control: receive failed");
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  auto head_end = resp.find("\r\n\r\n");
  if (head_end == std::string::npos || resp.compare(0, 9, "HTTP/1.1 ") != 0) {
    return Fail("control: malformed answer");
  }
  HttpAnswer answer;
  answer.status = std::atoi(resp.c_str() + 9);
  answer.body = resp.substr(head_end + 4);
  return answer;
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(const TestServerOptions& options) {
  const char* info = std::getenv("KOVRA_TEST_SERVER_INFO");
  if (info == nullptr || *info == '\0') {
    return Fail("test server: KOVRA_TEST_SERVER_INFO is not set (the test needs kovra_windows_server_test)");
  }
  if (options.https_ports_ending_in_443 || !options.extra_args.empty()) {
    return Fail("test server: the shared server of a Windows test takes no start-up options");
  }
  std::unique_ptr<TestServer> server(new TestServer());
  if (auto loaded = server->loadState(info); !loaded) return std::unexpected(loaded.error());
  // What earlier test programs' cases did is not this one's.
  if (auto st = server->Reset(); !st) return std::unexpected(st.error());
  if (auto st = server->ClearFaults(); !st) return std::unexpected(st.error());
  nlohmann::json scenario = options.scenario;
  if (scenario.is_null() && !options.scenario_file.empty()) {
    std::ifstream in(options.scenario_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    scenario = nlohmann::json::parse(ss.str(), nullptr, false);
    if (scenario.is_discarded()) return Fail("test server: unreadable scenario file");
  }
  if (!scenario.is_null()) {
    if (auto st = server->PatchScenario(scenario); !st) return std::unexpected(st.error());
  }
  server->temp_dir_ = MakeTempDir("kovra-test-server");
  return server;
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  // The fixture ends the server; only the directory is this object's.
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

Result<HttpAnswer> TestServer::Control(std::string_view method, std::string_view path,
                                       std::string_view body) const {
  return httpExchange(control_port_, method, path, body);
}

}  // namespace kovra::testing

/*
 * Starts the Python test server as a child process, waits for its ready file, and loads its URLs,
 * ports and certificate paths from state.json. Later calls travel as JSON over a fresh loopback
 * connection each: the public methods build a body, controlJson checks the answer, and
 * httpExchange does the socket work. The child and its temporary directory belong to the
 * TestServer, and stop() ends the first before removing the second.
 */
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/run_command.h"

#ifndef KOVRA_TEST_SERVER_SCRIPT
// This fallback is a relative path, so it resolves against the working directory of the test
// program.
#define KOVRA_TEST_SERVER_SCRIPT "tests/server/kovra_test_server.py"
#endif

extern char** environ;

namespace kovra::testing {
namespace {

std::string readWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string serverScript() {
  const char* over = ::getenv("KOVRA_TEST_SERVER");
  // An empty KOVRA_TEST_SERVER counts as unset.
  if (over != nullptr && *over != '\0') return over;
  return KOVRA_TEST_SERVER_SCRIPT;
}

// Last lines of the server's log, for start-up failures.
std::string logTail(const std::string& log_path) {
  std::string log = readWholeFile(log_path);
  // Keeps the last 2000 bytes, so a 5000-byte log is cut at offset 3000, possibly in the middle of
  // a line.
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  return log;
}

// One blocking HTTP/1.1 exchange with a loopback port, Connection: close.
Result<HttpAnswer> httpExchange(int port, std::string_view method, std::string_view path,
                                std::string_view body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("control: socket failed");
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The 30 seconds limit each single send or receive, not the whole exchange. A receive that times
  // out returns -1 and ends as "receive failed".
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail("control: connect failed");
  }
  std::string req;
  req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += "Connection: close\r\n";
  req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  std::string_view left(req);
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // could end the test program. A send may accept only part of the data, so the loop drops what
    // was taken and continues.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("control: send failed");
    left.remove_prefix(static_cast<size_t>(n));
  }
  std::string resp;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("control: receive failed");
    // The server's close marks the end of the answer, which is why the request asks for
    // "Connection: close". On a connection kept open this loop would run into the receive timeout.
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  auto head_end = resp.find("\r\n\r\n");
  if (head_end == std::string::npos || resp.compare(0, 9, "HTTP/1.1 ") != 0) {
    return Fail("control: malformed answer");
  }
  HttpAnswer answer;
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 503 ..." is read from "503" and gives 503.
  answer.status = std::atoi(resp.c_str() + 9);
  answer.body = resp.substr(head_end + 4);
  return answer;
}

// An empty user yields "{}", which the token calls use to mean all users.
std::string userBody(std::string_view user) {
  nlohmann::json body = nlohmann::json::object();
  if (!user.empty()) body["user"] = std::string(user);
  return body.dump();
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start(const TestServerOptions& options) {
  auto tmp = ScopedTempDir::Create("kovra-test-server-");
  if (!tmp) return Fail("test server: temporary directory", tmp.error());
  std::unique_ptr<TestServer> server(new TestServer());
  // From here the server object owns the directory, so each early return below removes it through
  // the destructor.
  server->temp_dir_ = tmp->Release();
  const std::string state_dir = server->temp_dir_ + "/state";
  const std::string log_path = server->temp_dir_ + "/server.log";

  // execve does not search PATH, so the interpreter is given by its full path.
  std::vector<std::string> args = {"/usr/bin/python3", serverScript(), "--state-dir", state_dir};
  if (!options.scenario.is_null()) {
    std::string path = server->temp_dir_ + "/scenario.json";
    std::ofstream(path) << options.scenario.dump(2);
    args.insert(args.end(), {"--scenario", path});
  } else if (!options.scenario_file.empty()) {
    args.insert(args.end(), {"--scenario", options.scenario_file});
  }
  if (options.https_ports_ending_in_443) args.insert(args.end(), {"--port-ending", "443"});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // The pointers refer to the strings in args, which must not change from here on. Building the
  // array before fork leaves the child with nothing to allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Both descriptors are close-on-exec, but the copies dup2 makes are not, so the server keeps
  // them only as its standard streams.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return Fail("test server: cannot open its log file");
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(log_fd, 2);
    ::execve(argv[0], argv.data(), environ);
    // _exit skips the exit handlers and stream flushing inherited from the test program. The
    // parent then sees a failed exec as an exit during start-up.
    _exit(127);
  }
  ::close(log_fd);
  ::close(null_fd);
  if (pid < 0) return Fail("test server: fork failed");
  // Stored before the wait, so that giving up at the deadline also stops the child.
  server->pid_ = pid;

  const std::string ready = state_dir + "/ready";
  auto deadline = std::chrono::steady_clock::now() + options.startup_timeout;
  while (!std::filesystem::exists(ready)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child and its number may be reused, so stop() must not
      // signal it. The log is read before the destructor removes its directory.
      server->pid_ = -1;
      return Fail("test server exited during start-up: " + logTail(log_path));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail("test server not ready in time: " + logTail(log_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The last argument turns parse exceptions off; bad input comes back as a discarded value.
  auto state = nlohmann::json::parse(readWholeFile(state_dir + "/state.json"), nullptr, false);
  if (state.is_discarded() || !state.is_object()) {
    return Fail("test server: unreadable state file");
  }
  auto text = [&](const char* key) { return state.value(key, std::string()); };
  server->base_url_ = text("base_url");
  server->untrusted_url_ = text("untrusted_url");
  server->control_url_ = text("control_url");
  server->bastion_port_ = state.value("bastion_port", 0);
  server->tcp_port_ = state.value("tcp_port", 0);
  server->ca_pem_ = text("ca_pem");
  server->cert_pem_ = text("cert_pem");
  server->untrusted_ca_pem_ = text("untrusted_ca_pem");
  server->untrusted_cert_pem_ = text("untrusted_cert_pem");
  server->ssh_ca_pub_ = text("ssh_ca_pub");
  server->ssh_ca_public_key_ = text("ssh_ca_public_key");
  auto port_of = [](const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  };
  server->port_ = port_of(server->base_url_);
  server->control_port_ = port_of(server->control_url_);
  if (server->port_ == 0 || server->control_port_ == 0) {
    return Fail("test server: state file lacks its URLs");
  }
  return server;
}

TestServer::~TestServer() { stop(); }

// Allows 5 seconds after SIGTERM before SIGKILL. The process goes first, so that it no longer
// writes into the directory being removed. Resetting pid_ and temp_dir_ makes a repeated call do
// nothing.
void TestServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR, such as ECHILD when the child was already reaped elsewhere,
      // means there is nothing left to wait for.
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        // Reaps the killed child so that it does not stay a zombie; a signal may interrupt the
        // wait, which is then repeated.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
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

// Control hands back an answer with any status; here a status outside 200 to 299 or a body that is
// not JSON becomes an error. Callers that ignore the content still need a JSON answer.
Result<nlohmann::json> TestServer::controlJson(std::string_view method, std::string_view path,
                                               std::string_view body) const {
  auto answer = Control(method, path, body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return Fail("control: " + std::string(path) + " answered " + std::to_string(answer->status) +
                ": " + answer->body);
  }
  auto json = nlohmann::json::parse(answer->body, nullptr, false);
  if (json.is_discarded()) return Fail("control: answer is not JSON");
  return json;
}

namespace {
// Drops the JSON and keeps only success or the error.
Status done(const Result<nlohmann::json>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

Status TestServer::AddFault(const nlohmann::json& fault) const {
  return done(controlJson("POST", "/faults", fault.dump()));
}

Status TestServer::ClearFaults() const { return done(controlJson("DELETE", "/faults")); }

Status TestServer::PatchScenario(const nlohmann::json& patch) const {
  return done(controlJson("POST", "/scenario", patch.dump()));
}

Result<nlohmann::json> TestServer::Scenario() const { return controlJson("GET", "/scenario"); }

Result<nlohmann::json> TestServer::State() const { return controlJson("GET", "/state"); }

Result<nlohmann::json> TestServer::Calls(int since) const {
  return controlJson("GET", "/calls?since=" + std::to_string(since));
}

Status TestServer::Reset() const { return done(controlJson("POST", "/reset")); }

Status TestServer::ExpireTokens(std::string_view user) const {
  return done(controlJson("POST", "/tokens/expire", userBody(user)));
}

Status TestServer::RevokeTokens(std::string_view user) const {
  return done(controlJson("POST", "/tokens/revoke", userBody(user)));
}

Status TestServer::SetHostService(std::string_view host_id, std::string_view address, int port,
                                  int connect_port) const {
  auto scenario = Scenario();
  if (!scenario) return std::unexpected(scenario.error());
  // A patch replaces whole top-level keys, so the full host list is copied, edited and sent back;
  // sending just the changed host would drop the others.
  nlohmann::json hosts = (*scenario)["hosts"];
  for (auto& host : hosts) {
    if (host.value("id", std::string()) != host_id) continue;
    if (!host.contains("services") || host["services"].empty()) {
      return Fail("test server: host has no service");
    }
    auto& service = host["services"][0];
    service["address"] = std::string(address);
    service["port"] = port;
    if (connect_port != 0) {
      service["connect_to"] = "127.0.0.1:" + std::to_string(connect_port);
    } else {
      // Removes a redirect left by an earlier call, so that connect_port 0 really means none.
      service.erase("connect_to");
    }
    return PatchScenario({{"hosts", hosts}});
  }
  return Fail("test server: no host " + std::string(host_id));
}

Result<nlohmann::json> TestServer::IssueToken(std::string_view user,
                                              const std::vector<std::string>& scopes) const {
  nlohmann::json body = {{"user", std::string(user)}};
  // Leaving the key out, instead of sending an empty list, selects the scenario's default scopes.
  if (!scopes.empty()) body["scopes"] = scopes;
  return controlJson("POST", "/tokens/issue", body.dump());
}

Status TestServer::AddAuthorizedKey(std::string_view user, std::string_view public_key_line,
                                    int expires_in) const {
  nlohmann::json body = {{"user", std::string(user)},
                         {"public_key", std::string(public_key_line)},
                         {"expires_in", expires_in}};
  return done(controlJson("POST", "/authorized_keys", body.dump()));
}

}  // namespace kovra::testing

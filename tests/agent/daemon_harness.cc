/*
 * Starts the agent daemon as a child process with a composed argument list and environment, and
 * speaks its length-prefixed protocol over a Unix stream socket. The child's output goes to two
 * files in the daemon object's own temporary directory, and the waiting and lookup methods reread
 * those files instead of draining a pipe. An exit status can be collected from the kernel once, so
 * whichever method reaps the child stores it for the others and for the destructor. On the client
 * side a reply is read whole against one deadline, then taken apart field by field with a moving
 * position.
 */
#include "tests/agent/daemon_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "secsh/agent/messages.h"

extern char** environ;

namespace kovra::agenttest {
namespace {

using Clock = std::chrono::steady_clock;

// Has to follow the failed call directly, because it reads errno.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and it creates the directory with mode 0700.
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing while a failed test unwinds.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("KOVRA_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

void WriteFile(const std::string& path, const std::string& text) {
  {
    // The inner block closes and flushes the stream before the mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Nobody else may write the files the tests hand to the daemon, whatever
  // the creation mask (the daemon refuses such configuration files).
  struct stat st {};
  // The mask clears the write bits of group and others and keeps the rest: 0666 becomes 0644, 0600
  // stays 0600.
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), st.st_mode & 07755);
}

// A file that does not exist reads as "", which lets the daemon's output be polled before the
// child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Daemon::Daemon(DaemonOptions options) {
#ifdef KOVRA_AGENT_UNIX_PROGRAM
  const std::string program = KOVRA_AGENT_UNIX_PROGRAM;
#else
  const std::string program = BuildPath("kovra-agent-unix/kovra-agent-unix");
#endif
  const std::string out_path = dir_.File("stdout");
  const std::string err_path = dir_.File("stderr");
  // argv_store is filled completely before any pointer into it is taken, since a growing vector
  // would move its strings. The same holds for env_store and envp below, and execve needs both
  // arrays to end in a null pointer.
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string element(*e);
    const auto eq = element.find('=');
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[element.substr(0, eq)] = element.substr(eq + 1);
  }
  // Removal comes before setting, so a name in both lists ends up set. The map also leaves one
  // entry per name.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.set_env) env[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  // The strings and arrays are ready by now, so the child has little to do but make system calls
  // until execve replaces it.
  if (pid_ == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    // 127 is the shell's status for a command that could not be run, used for a failed execve too.
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (options.umask) ::umask(*options.umask);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Daemon::~Daemon() {
  // A stored status means the child is already reaped and its pid may belong to another process,
  // so it is not signalled. dir_ is destroyed after this body, when the child can no longer write
  // into it.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

int Daemon::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  const auto deadline = Clock::now() + timeout;
  int st = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which keeps the loop free to watch the
    // deadline.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An exit code is passed on as it is and a signal becomes 128 plus its number: a child killed
  // with SIGKILL (9) at the deadline gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

void Daemon::Signal(int sig) { ::kill(pid_, sig); }

std::string Daemon::WaitForStdoutLines(int count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string out = Stdout();
    int lines = 0;
    // Counts newlines, so a line still being written does not count. At the deadline the text so
    // far is returned without an error, and the caller has to check it.
    for (char c : out) lines += c == '\n';
    if (lines >= count || Clock::now() > deadline) return out;
    int st = 0;
    // This poll may reap the child, so the status is kept for a later Wait.
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Reads the file again, because the child may have written more between the read above and its
    // end.
    if (status_) return Stdout();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Daemon::Stdout() const { return ReadFile(dir_.File("stdout")); }
std::string Daemon::Stderr() const { return ReadFile(dir_.File("stderr")); }

// Returns the text between "NAME=" and the first semicolon, with no unquoting: "A=/t/x; export A;"
// gives "/t/x". Without a semicolon the count is huge and substr stops at the end of the line. The
// first matching line wins.
std::string Daemon::ExportedValue(const std::string& name) const {
  std::istringstream in(Stdout());
  std::string line;
  const std::string prefix = name + "=";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) {
      const auto end = line.find(';');
      return line.substr(prefix.size(), end - prefix.size());
    }
  }
  return "";
}

Daemon Daemon::StartServing(DaemonOptions options) {
  // Putting -s in front moves the other arguments up by one, so a caller that replaces args[1] has
  // to do so before this call.
  options.args.insert(options.args.begin(), "-s");
  return Daemon(std::move(options));
}

void AgentClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

AgentClient::AgentClient(const std::string& socket_path) {
  // Close-on-exec keeps daemons started later from inheriting this connection and holding it open.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the copy leaves its last byte alone, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    die("connect " + socket_path);
  }
}

AgentClient::~AgentClient() {
  if (fd_ >= 0) ::close(fd_);
}

void AgentClient::SendRaw(const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take part of the data, hence the offset. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the daemon may have closed the connection already
    }
    off += static_cast<size_t>(n);
  }
}

void AgentClient::Send(uint8_t type, const Bytes& payload) { SendRaw(Frame(type, payload)); }

namespace {
// Reads exactly n bytes; false on end of stream or timeout.
bool readExact(int fd, uint8_t* out, size_t n, Clock::time_point deadline) {
  size_t off = 0;
  while (off < n) {
    // The time left is worked out anew on each turn, so a peer that trickles bytes cannot stretch
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = ::read(fd, out + off, n - off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    off += static_cast<size_t>(got);
  }
  return true;
}
}  // namespace

Bytes AgentClient::ReadFrame(std::chrono::milliseconds timeout) {
  // One deadline covers both the length field and the body.
  const auto deadline = Clock::now() + timeout;
  uint8_t head[4];
  if (!readExact(fd_, head, 4, deadline)) return {};
  // The length is big-endian and does not count its own four bytes: 00 00 00 05 means a frame of 9
  // bytes. Those four stay in the result, so it can be compared with what Frame builds.
  const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                       (uint32_t{head[2]} << 8) | head[3];
  Bytes frame(head, head + 4);
  frame.resize(4 + len);
  if (!readExact(fd_, frame.data() + 4, len, deadline)) return {};
  return frame;
}

Bytes AgentClient::Call(uint8_t type, const Bytes& payload) {
  Send(type, payload);
  return ReadFrame();
}

bool AgentClient::Closed(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  uint8_t b;
  // A pending byte is consumed by this read and gives false, so replies should be read before
  // asking.
  return ::read(fd_, &b, 1) == 0;
}

Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes Str(const std::string& s) { return Str(Bytes(s.begin(), s.end())); }

// A big-endian length, then the bytes: "ab" becomes 00 00 00 02 61 62.
Bytes Str(const Bytes& b) {
  Bytes out = U32(static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Frame(uint8_t type, const Bytes& payload) { return agent::MakeFrame(type, payload); }

ReplyReader::ReplyReader(const Bytes& frame) {
  // Byte 4 is the type, after the four length bytes. A shorter frame, such as the empty one from a
  // failed read, leaves type 0 and no payload.
  if (frame.size() >= 5) {
    type = frame[4];
    payload.assign(frame.begin() + 5, frame.end());
  }
}

uint32_t ReplyReader::U32() {
  if (pos + 4 > payload.size()) throw std::runtime_error("reply too short");
  const uint32_t v = (uint32_t{payload[pos]} << 24) | (uint32_t{payload[pos + 1]} << 16) |
                     (uint32_t{payload[pos + 2]} << 8) | payload[pos + 3];
  pos += 4;
  return v;
}

uint8_t ReplyReader::Byte() {
  if (pos >= payload.size()) throw std::runtime_error("reply too short");
  return payload[pos++];
}

std::string ReplyReader::String() {
  const uint32_t n = U32();
  // U32 has already moved pos past the length, so n is measured against what follows it.
  if (pos + n > payload.size()) throw std::runtime_error("reply string too short");
  std::string s(payload.begin() + static_cast<long>(pos), payload.begin() + static_cast<long>(pos + n));
  pos += n;
  return s;
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

DaemonOptions IsolatedDaemonOptions(const TempDir& dir, std::vector<std::string> args) {
  DaemonOptions o;
  // The configuration path has to stay at index 1, where tests replace it. The caller's arguments
  // come last, so a child command can end the list.
  o.args = {"-config", dir.File("missing.json"), "-aws-credentials-file", dir.File("aws")};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.set_env["TMPDIR"] = dir.path();
  return o;
}

int CountSocketFolders(const TempDir& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The comparison adds 0 or 1; entries with other names, such as sockets placed by -a, are not
    // counted.
    n += e.path().filename().string().starts_with("kovra-agent");
  }
  return n;
}

}  // namespace kovra::agenttest

// The Unix side of kovra-cmd's platform layer (see platform.h).

#include "kovra-cmd/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "encoding/hex.h"
#include "platform/errno_error.h"
#include "platform/fd.h"
#include "crypto/random.h"
#include "utils/hostport/hostport.h"

namespace kovra::cmd::platform {
namespace {

std::string errnoText(int err) { return ::kovra::platform::ErrnoError(err).Message(); }

// Takes the error number by value, so a caller's errno is captured before any later call can
// change it.
Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

using Descriptor = ::kovra::platform::Fd;

// Runs as a signal handler, where few calls are allowed; _exit is one of them and skips exit
// handlers and stdio flushing.
void endProcess(int) { ::_exit(0); }

// Waits until the descriptor is ready; a parent may hand over standard
// streams in non-blocking mode.
void waitReady(int fd, short events) {
  // No time limit. A poll error other than an interruption also returns, and the caller's retried
  // read or write then meets the descriptor's real state.
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// write may take part of the data: of 10 bytes it may accept 4, and the loop goes on with the
// other 6. On an error, earlier parts have already gone out.
Status writeAllTo(int fd, std::span<const char> data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReady(fd, POLLOUT);
        continue;
      }
      return Fail(fmt::format("write {}: {}", what, errnoText(errno)));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns after one successful read, which may fill only part of the buffer. Callers take 0 as the
// end of the data, so `out` must not be empty.
Result<std::size_t> readFrom(int fd, std::span<char> out, std::string_view what) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(fd, POLLIN);
      continue;
    }
    return Fail(fmt::format("read {}: {}", what, errnoText(errno)));
  }
}

}  // namespace

// ---- process -------------------------------------------------------------

void InstallProcessHandlers() {
  struct sigaction end {};
  end.sa_handler = endProcess;
  sigemptyset(&end.sa_mask);
  ::sigaction(SIGINT, &end, nullptr);
  ::sigaction(SIGTERM, &end, nullptr);
  struct sigaction ignore {};
  // With the signal ignored, writing to a closed pipe fails with EPIPE, which writeAllTo turns
  // into an ordinary error.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::string HomeDirectory() {
  // An empty HOME counts as unset; the password database entry of the real user id is used then.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

std::string HostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it fills the rest
  // of the buffer.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

char PathSeparator() { return '/'; }

// Empty parts are dropped and a separator is added only where the text so far does not end in one:
// "/home/u/", "", "a", "b" give "/home/u/a/b". A slash at the start of a later part is kept.
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

// ---- browser -------------------------------------------------------------

std::vector<std::string> DefaultBrowserCommand() { return {"xdg-open"}; }

// The program is started by exec and not through a shell, so "&" and the like need no quoting.
std::string BrowserURLArgument(std::string_view url) { return std::string(url); }

Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no program to start");
  std::vector<std::string> args = argv;
  // Built before the fork, because a child of a process with several threads should not allocate
  // memory. The pointers refer into `args`, which must not change after this; the null ends the
  // list for execvp.
  std::vector<char*> av;
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);

  // The grandchild runs the program; the child only forks it and ends, so no
  // zombie is left behind and nobody waits for the browser. The exec's error
  // comes back through a pipe that closes on a successful exec.
  int report[2];
  // Close-on-exec is what signals success: a started program drops the write end, and the reader
  // sees the end of the pipe with no bytes in it.
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", errnoText(errno)));
  Descriptor report_read(report[0]);
  Descriptor report_write(report[1]);
  const pid_t child = ::fork();
  if (child < 0) return Fail(fmt::format("fork: {}", errnoText(errno)));
  if (child == 0) {
    const pid_t grandchild = ::fork();
    // The child ends at once either way; its exit status tells the parent whether the second fork
    // worked.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    ::setsid();
    // The standard streams may be the caller's data channel. A program that kept them could mix
    // its output into it or hold it open after this process ends.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvp(av[0], av.data());
    // Saved at once, since the following write may change errno.
    const int err = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof(err));
    ::_exit(127);
  }
  ::close(report_write.Release());
  // This reaps the short-lived child and not the program, so it returns quickly.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Blocks until the grandchild has either started the program or reported an error. The
    // parent's own write end had to be closed above, or the end of the pipe would never come.
    n = ::read(report_read.get(), &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  // A full int is the errno of a failed exec; an empty pipe means that no exec failure was
  // reported.
  if (n == static_cast<ssize_t>(sizeof(err))) {
    return Fail(fmt::format("exec: {}: {}", argv[0], errnoText(err)));
  }
  // Covers the case where the second fork failed: nobody wrote to the pipe, so only the child's
  // status shows it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("fork: could not start the program");
  return {};
}

// ---- standard streams ----------------------------------------------------

Result<std::size_t> ReadStandardInput(std::span<char> out) {
  return readFrom(STDIN_FILENO, out, "/dev/stdin");
}

Status WriteStandardOutput(std::span<const char> data) {
  return writeAllTo(STDOUT_FILENO, data, "/dev/stdout");
}

Status CloseStandardOutput() {
  if (::close(STDOUT_FILENO) != 0) return Fail(fmt::format("close /dev/stdout: {}", errnoText(errno)));
  return {};
}

// ---- files ---------------------------------------------------------------

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, bool* opened) {
  // Set before anything can fail, so the caller gets a definite value on every path. A directory
  // can be opened but not read, and so gives an error with `opened` true.
  if (opened != nullptr) *opened = false;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(pathError("open", path, errno));
  }
  if (opened != nullptr) *opened = true;
  std::string content;
  char buffer[8192];
  for (;;) {
    auto n = readFrom(fd.get(), buffer, path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return std::optional<std::string>(std::move(content));
}

Result<FileInfo> StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  FileInfo info;
  // stat follows symbolic links, so owner and mode are those of the file a link points to.
  info.owned_by_user = st.st_uid == ::geteuid();
  // 077 covers the group and other bits: mode 0600 leaves 0 and is private, 0640 leaves 040 and is
  // not.
  info.private_to_owner = (st.st_mode & 077) == 0;
  return info;
}

Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(pathError("stat", path, errno));
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  std::string temp;
  Descriptor fd(-1);
  // Another attempt is made only when the random name is already taken; other open errors return
  // at once. Six random bytes give a suffix of 12 hex digits, so ten clashes in a row are very
  // unlikely.
  for (int attempt = 0; attempt < 10 && fd.get() < 0; ++attempt) {
    auto suffix = crypto::RandomBytes(6);
    if (!suffix) return std::unexpected(suffix.error());
    temp = path + ".tmp" + encoding::EncodeHex(*suffix);
    // O_EXCL: a new file, created with mode 0600, so it is never readable by
    // anybody else, not even for a moment.
    fd = Descriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 && errno != EEXIST) return std::unexpected(pathError("open", temp, errno));
  }
  if (fd.get() < 0) return std::unexpected(pathError("open", temp, EEXIST));
  // Removes the temporary file on a failure after its creation. The error is built before unlink
  // runs, so it keeps the first cause, and the file at `path` stays as it was.
  auto drop = [&](Error err) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto st = writeAllTo(fd.get(), data, temp); !st) return drop(st.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return drop(pathError("sync", temp, errno));
  // Closed by hand because close can still report a write error. Release gives up ownership first,
  // so the descriptor is not closed a second time.
  if (::close(fd.Release()) != 0) return drop(pathError("close", temp, errno));
  // The temporary name differs from `path` only by its suffix, so both lie in the same directory
  // and the rename replaces the old file in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) return drop(pathError("rename", path, errno));
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(pathError("remove", path, errno));
  return {};
}

// ---- TCP -----------------------------------------------------------------

Result<TcpConnection> TcpConnection::Dial(std::string_view address, std::chrono::milliseconds timeout) {
  const auto fail = [&](std::string cause) {
    return Fail(fmt::format("dial tcp {}: {}", address, cause));
  };
  const hostport::HostPort hp = hostport::Parse(address);
  if (hp.port.empty()) return fail("missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup returns its own code and text through gai_strerror, not through errno.
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("lookup {}: {}", hp.host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // One deadline serves all the addresses together. It starts after the name lookup, whose time is
  // not counted.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Holds the cause from the latest address that failed; when none connects, this is the one
  // reported.
  std::string last = "no address";
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the wait can be limited with poll.
    Descriptor fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) {
      last = "socket: " + errnoText(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd.get(), POLLOUT, 0};
        for (;;) {
          // Worked out anew on each pass, so an interrupted poll goes on with the remaining time
          // and not the full timeout.
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            err = ETIMEDOUT;
            break;
          }
          const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
          if (rc < 0 && errno == EINTR) continue;
          if (rc == 0) {
            err = ETIMEDOUT;
            break;
          }
          // A writable socket only means that the attempt has finished. SO_ERROR holds the outcome
          // and replaces EINPROGRESS in `err`, with 0 for a connection.
          socklen_t len = sizeof(err);
          ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err != 0) {
      last = err == ETIMEDOUT ? "i/o timeout" : "connect: " + errnoText(err);
      continue;
    }
    // Back to blocking mode: the relay copies with plain reads and writes.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Turns off the delay that gathers small writes, which would make single keystrokes in an
    // interactive session lag.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Ownership of the descriptor passes to the connection, whose destructor closes it.
    return TcpConnection(fd.Release());
  }
  return fail(last);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before the new one is taken over; the self-assignment
    // check keeps that from closing the one being moved.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::size_t> TcpConnection::Read(std::span<char> out) {
  return readFrom(static_cast<int>(handle_), out, "tcp");
}

Status TcpConnection::Write(std::span<const char> data) {
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer show as EPIPE even where SIGPIPE is not ignored. The socket
    // is in blocking mode after Dial, so there is no wait for readiness here.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write tcp: {}", errnoText(errno)));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status TcpConnection::CloseWrite() {
  if (::shutdown(static_cast<int>(handle_), SHUT_WR) != 0) {
    return Fail(fmt::format("shutdown tcp: {}", errnoText(errno)));
  }
  return {};
}

// Leaves the descriptor open, so its number cannot be reused while another thread is still in a
// read or write; the destructor closes it later.
void TcpConnection::Shutdown() { ::shutdown(static_cast<int>(handle_), SHUT_RDWR); }

}  // namespace kovra::cmd::platform

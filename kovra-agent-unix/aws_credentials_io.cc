/*
 * Reads the credentials file together with its mode and owner, and replaces it through a temporary
 * file and a rename. ReadCredentialsFile returns a record with the resolved path, and
 * ReplaceCredentialsFile relies on that record for the target and the ownership. Failures come
 * back as errors naming the operation, the path and the system's reason. Nothing here takes a
 * lock, so a caller that reads, edits and replaces has to keep its own such sequences apart.
 */
#include "kovra-agent-unix/aws_credentials_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/errno_error.h"

namespace kovra::agentunix {
namespace {

// "<op> <path>: <reason>".
Error pathError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + platform::ErrnoError(err).Message());
}

// A descriptor closed on every path out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    // Holds -1 after a failed open or after Close, and then there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting close's own error (a late write failure).
  int Close() {
    const int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close
    // could hit a descriptor opened since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Status StatCredentialsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  return {};
}

Result<bool> CredentialsFileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(pathError("stat", path, errno));
}

Result<CredentialsFileContents> ReadCredentialsFile(const std::string& path) {
  CredentialsFileContents file;
  char resolved[PATH_MAX];
  // Links are resolved first because the later rename would otherwise replace the link itself and
  // leave its target unchanged.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(pathError("open", path, errno));
  file.path = resolved;

  ScopedFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError("open", path, errno));
  struct stat st {};
  // Asked of the open descriptor, so mode and owner belong to the very file whose text is read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  file.mode = st.st_mode & 07777;
  file.owner = st.st_uid;
  file.group = st.st_gid;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    file.text.append(buf, static_cast<size_t>(n));
  }
  return file;
}

Status ReplaceCredentialsFile(const CredentialsFileContents& file, std::string_view text, mode_t mode) {
  const std::string& path = file.path;
  // Whoever may not write the file in place may not replace it either.
  {
    // Opened without O_TRUNC, so the probe changes nothing. It is needed because rename checks the
    // permissions of the directory, not those of the file.
    ScopedFd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (probe.get() < 0) return std::unexpected(pathError("open", path, errno));
  }

  const size_t slash = path.rfind('/');
  // "/home/u/.aws/credentials" gives the directory "/home/u/.aws" and the temporary name
  // ".credentials.kovra-XXXXXX" in it. Staying in one directory keeps the rename within one file
  // system.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + (dir.ends_with('/') ? "." : "/.") + base + ".kovra-XXXXXX";
  // Created with mode 0600: the text holds secrets before its mode is set.
  ScopedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError("open", temp, errno));
  bool renamed = false;
  // Removes the temporary file on every early return. It holds references, so it sees the name
  // mkostemp filled in and the final value of `renamed`.
  struct Cleanup {
    const std::string& temp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{temp, renamed};

  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", path, errno));
    }
    // write may take only part of the text; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return std::unexpected(pathError("write", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("stat", temp, errno));
  // Skipped when owner and group already match, since an ordinary user may not give files away. If
  // it fails, the old file stays in place.
  if ((st.st_uid != file.owner || st.st_gid != file.group) && ::fchown(fd.get(), file.owner, file.group) != 0) {
    return std::unexpected(pathError("chown", path, errno));
  }
  // After fchown, which may clear set-id bits.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(pathError("chmod", path, errno));
  if (fd.Close() != 0) return std::unexpected(pathError("write", path, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(pathError("rename", path, errno));
  renamed = true;
  // The rename itself reaches the disk with the directory.
  ScopedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Its result is ignored, as the file has already been replaced at this point.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

std::string LocalExpiryText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::tzset();
  ::localtime_r(&t, &tm);
  char buf[128];
  // The C locale's English day and month names: nothing here sets a locale.
  const size_t n = std::strftime(buf, sizeof buf, "%A, %d-%b-%y %H:%M:%S %Z", &tm);
  // strftime returns 0 when the text does not fit, which gives an empty string.
  return std::string(buf, n);
}

}  // namespace kovra::agentunix

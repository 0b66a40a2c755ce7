/*
 * Reads, replaces and creates files and folders with plain POSIX calls, and turns errno values
 * into errors that name the operation and the path. A replacement is written to a temporary file
 * in the same folder, synced and closed, and only then renamed over the target, so an earlier
 * failure leaves the old file as it was. The two folder makers climb by recursion to the nearest
 * existing ancestor and create downwards from there.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/errno_error.h"
#include "platform/fd.h"
#include "platform/private_file.h"

namespace kovra::platform {
namespace {

// ENOENT becomes ErrNotFound(), so callers can test for it with Is(); other codes keep their
// system error.
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}", op, path);
  if (err == ENOENT) return Error::Wrap(std::move(text), ErrNotFound());
  return Error::Wrap(std::move(text), ErrnoError(err));
}

}  // namespace

const Error& ErrNotFound() {
  static const Error err = Error::New("no such file or directory");
  return err;
}

std::string_view PathSeparators() { return "/"; }

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(pathError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

Status ReplacePrivateFile(const std::string& path, std::string_view data) {
  // The same folder means the same file system, which rename needs to swap the name in one step.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(pathError("open", tmp, errno));
  // The errno value comes in as an argument, read before unlink can change it.
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(pathError(op, op == "rename" ? path : tmp, err));
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, so that the target name does not come to point at content that is
  // not yet on disk.
  if (::fsync(fd.get()) != 0) return fail("write", errno);
  // Released first, so that the descriptor is not closed a second time after the explicit close,
  // whose result is needed here.
  const int fd_num = fd.Release();
  if (::close(fd_num) != 0) return fail("write", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

Status MakeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Finds the parent past trailing slashes: for "/x/a//" end is 4, the slash found is at 2 and the
  // parent is "/x".
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirectories(path.substr(0, slash)); !s) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", path, err));
  }
  return {};
}

// Only folders made here get the chmod; one that exists, or that another process made in between,
// returns before it.
Status MakePrivateDirectories(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return {};
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", trimmed, ENOTDIR));
  }
  if (const size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Status s = MakePrivateDirectories(trimmed.substr(0, slash)); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", trimmed, err));
  }
  // The file-creation mask may have taken bits away, never added any.
  if (::chmod(trimmed.c_str(), 0700) != 0) return std::unexpected(pathError("mkdir", trimmed, errno));
  return {};
}

}  // namespace kovra::platform

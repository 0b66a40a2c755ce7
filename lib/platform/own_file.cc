/*
 * Opens a path once and judges the opened descriptor, not the path, so that swapping the file at
 * that path after the open cannot change what was checked. File type, owner, write bits and size
 * are tested in that order before the first byte is read, and the first failed test decides the
 * error. The size limit is then enforced again while reading.
 */
#include "platform/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/errno_error.h"
#include "platform/fd.h"

namespace kovra::platform {

const Error& ErrFileNotFound() {
  static const Error err = Error::New("no such file or directory");
  return err;
}

Result<std::string> ReadOwnFile(const std::string& path, size_t max_size) {
  // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int err = errno;
    // Wrapped so that callers can tell a missing file from other failures with Is().
    if (err == ENOENT) return Fail("open " + path, ErrFileNotFound());
    if (err == ELOOP) return Fail("open " + path + ": a symbolic link");
    return Fail("open " + path, ErrnoError(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail("stat " + path, ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Fail(path + ": not owned by the current user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail(path + ": writable by group or others");
  // A file of exactly max_size bytes passes: with a limit of 1024, 1024 bytes are read and 1025
  // refused. Testing here also keeps the reserve below within the limit.
  if (static_cast<unsigned long long>(st.st_size) > max_size) {
    return Fail(fmt::format("{}: larger than {} bytes", path, max_size));
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path, ErrnoError(errno));
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (text.size() + static_cast<size_t>(n) > max_size) {
      return Fail(fmt::format("{}: larger than {} bytes", path, max_size));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace kovra::platform

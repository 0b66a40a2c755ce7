#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/errno_error.h"
#include "platform/fd.h"

namespace kovra::platform {
namespace {

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + ErrnoError(err).Message());
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status WritePrivateFile(const std::string& path, std::string_view data) {
  // mkostemp creates the file with O_EXCL and mode 0600.
  std::vector<char> name(path.begin(), path.end());
  for (char c : std::string_view(".XXXXXX")) name.push_back(c);
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(pathError("open", path, errno));
  const std::string temp(name.data());
  const auto drop = [&](std::string_view op, int err) {
    fd.Reset();
    ::unlink(temp.c_str());
    return std::unexpected(pathError(op, op == "rename" ? path : temp, err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return drop("chmod", errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return drop("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return drop("sync", errno);
  if (::close(fd.Release()) != 0) return drop("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return drop("rename", errno);
  // The new name itself reaches the disk with the folder; a folder that
  // cannot be synced (some file systems refuse) does not undo the write.
  Fd dir(::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

Status MakePrivateDirectories(const std::string& dir) {
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return {};
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", trimmed, ENOTDIR));
  }
  if (const std::size_t slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = MakePrivateDirectories(trimmed.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(trimmed.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", trimmed, err));
  }
  // The file-creation mask may have taken bits away, never added any; the
  // folder is exactly 0700 all the same.
  if (::chmod(trimmed.c_str(), 0700) != 0) return std::unexpected(pathError("chmod", trimmed, errno));
  return {};
}

}  // namespace kovra::platform

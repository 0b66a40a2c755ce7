#include "kovra-agent-util/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crypto/pem.h"
#include "platform/errno_error.h"

namespace kovra::agentutil {
namespace {

// "<op> <path>: <reason>", with the not-found sentinel inside when it applies.
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}", op, path);
  if (err == ENOENT) return Error::Wrap(std::move(text), ErrNotExist());
  return Error::New(fmt::format("{}: {}", text, platform::ErrnoError(err).Message()));
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", dir, ENOTDIR));
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = mkdirAll(dir.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", dir, err));
  }
  return {};
}

// The length of the DER element at the start of `der`, or 0 when it is not
// one complete element.
size_t derElementSize(std::span<const uint8_t> der) {
  if (der.size() < 2) return 0;
  size_t len = der[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > sizeof(size_t) || der.size() < 2 + n) return 0;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | der[2 + i];
    header += n;
  }
  if (len > der.size() - header) return 0;
  return header + len;
}

}  // namespace

const Error& ErrNotExist() {
  static const Error err = Error::New("no such file or directory");
  return err;
}

std::string Configuration::String() const {
  std::string servers = "[";
  for (size_t i = 0; i < TrustedServers.size(); ++i) {
    if (i > 0) servers += " ";
    servers += fmt::format("{{{} {}}}", TrustedServers[i].URL, TrustedServers[i].TlsCert);
  }
  servers += "]";
  return fmt::format("id: '{}' trusted_servers: '{}'", Id, servers);
}

Result<Configuration> ParseConfig(std::string_view text) {
  Result<model::json::Value> value = model::json::ParseFirst(text);
  if (!value) return std::unexpected(value.error());
  return model::json::FromValue<Configuration>(*value);
}

std::string FormatConfig(const Configuration& config) {
  return model::json::Dump(model::json::ToValue(config), 2) + "\n";
}

Result<Configuration> ReadConfig(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return ParseConfig(text);
}

Status CreateConfigFileDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = path.substr(0, slash);
  if (dir.empty()) return {};  // a file in the root directory
  return mkdirAll(dir, 0755);
}

Status WriteConfig(const std::string& path, const Configuration& config) {
  if (Status s = CreateConfigFileDir(path); !s) return s;
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(pathError("open", path, errno));
  std::string text = FormatConfig(config);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", path, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return std::unexpected(pathError("close", path, errno));
  return {};
}

Result<crypto::Certificate> DecodePEMCertificate(std::string_view pem) {
  Result<std::vector<crypto::PemBlock>> blocks = crypto::DecodePem(pem);
  if (!blocks || blocks->empty() || blocks->front().label != "CERTIFICATE") {
    return Fail("Invalid pem data");
  }
  std::span<const uint8_t> der = blocks->front().bytes;
  if (der.empty()) return Fail("Invalid certificate");
  size_t size = derElementSize(der);
  return crypto::Certificate::FromDer(der.first(size == 0 ? der.size() : size));
}

}  // namespace kovra::agentutil

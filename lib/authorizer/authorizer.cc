#include "authorizer/authorizer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "authorizer/errors.h"
#include "authorizer/signed_authorization.h"
#include "encoding/base64.h"

extern char** environ;

namespace kovra::authorizer {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Largest token an SSO agent may print; anything longer is not a token.
constexpr size_t kMaxSsoOutput = 1u << 20;

std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kWhiteSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// posix_spawn file actions and their release.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

Error errnoError(std::string_view what, int err) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// Runs `program -config <config>` directly and returns its standard output.
Result<std::string> runSsoAgent(const std::string& program, const std::string& config) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errnoError("pipe", errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  SpawnActions actions;
  if (!actions.ok()) return Fail("posix_spawn_file_actions_init failed");
  if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    return Fail("posix_spawn_file_actions failed");
  }

  std::string arg0 = program;
  std::string arg1 = "-config";
  std::string arg2 = config;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv, environ);
  if (rc != 0) return std::unexpected(errnoError(fmt::format("fork/exec {}", program), rc));
  writeEnd.reset();

  std::string output;
  bool oversize = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() + static_cast<size_t>(n) > kMaxSsoOutput) {
      oversize = true;  // keep draining so the program can finish
      continue;
    }
    output.append(buf, static_cast<size_t>(n));
  }
  readEnd.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errnoError("wait", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  if (oversize) return Fail("output too long");
  return output;
}

const Error& errInvalidSsoArgument() {
  static const Error err = Error::New("Invalid SSO agent argument");
  return err;
}

}  // namespace

Result<std::string> AgentAuthorizer::Authorization() const {
  if (!provider_) return Fail(ErrNoAccessToken());
  auto token = provider_->GetBearerToken();
  if (!token) return std::unexpected(token.error());
  SignedAuthorization auth;
  auth.UID = -1;
  auth.Created = NowMillis();
  auth.Token = std::move(*token);
  return auth.BearerHeader();
}

Result<std::string> PasswordAuthorizer::Authorization() const {
  std::string joined = username_ + ":" + password_;
  std::string header = "Basic " + encoding::EncodeBase64(joined, encoding::Base64::kRawStd);
  std::fill(joined.begin(), joined.end(), '\0');
  return header;
}

SsoAgentAuthorizer::SsoAgentAuthorizer(std::string_view setting) {
  size_t start = 0;
  for (;;) {
    size_t pos = setting.find(';', start);
    parts_.emplace_back(setting.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
}

Result<std::string> SsoAgentAuthorizer::Authorization() const {
  if (parts_.size() != 2) return Fail(errInvalidSsoArgument());
  auto output = runSsoAgent(parts_[0], parts_[1]);
  if (!output) return Fail("Failed to call SSO Agent", output.error());
  return "Bearer " + trim(*output);
}

Result<std::string> GatewayAuthorizer::Authorization() const {
  SignedAuthorization auth;
  auth.UID = -1;
  auth.Created = NowMillis();
  auth.Username = username_;
  auth.UsernameSource = usernameSource_;
  auth.UsernameSourceID = usernameSourceID_;
  auth.TargetUsername = targetUsername_;
  auth.TargetHostname = targetHostname_;
  auth.SignerID = signerID_;
  auth.Sign(secret_);
  return auth.BearerHeader();
}

GatewayAuthorizer::~GatewayAuthorizer() { std::fill(secret_.begin(), secret_.end(), uint8_t{0}); }

Result<std::shared_ptr<GatewayAuthorizer>> NewGatewayAuthorizer(
    std::string_view signerID, std::string_view secretBase64, std::string_view username,
    std::string_view usernameSource, std::string_view usernameSourceID,
    std::string_view targetUsername, std::string_view targetHostname) {
  auto secret = encoding::DecodeBase64(secretBase64, encoding::Base64::kStd);
  if (!secret) return std::unexpected(secret.error());
  std::shared_ptr<GatewayAuthorizer> g(new GatewayAuthorizer());
  g->signerID_ = signerID;
  g->secret_ = std::move(*secret);
  g->username_ = username;
  g->usernameSource_ = usernameSource;
  g->usernameSourceID_ = usernameSourceID;
  g->targetUsername_ = targetUsername;
  g->targetHostname_ = targetHostname;
  return g;
}

}  // namespace kovra::authorizer

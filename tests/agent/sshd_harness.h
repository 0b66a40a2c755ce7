// A private OpenSSH sshd on a free loopback port for the end-to-end tests,
// with its own host key and configuration, and the ssh client run against it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/agent/daemon_harness.h"

namespace kovra::agenttest {

struct SshdOptions {
  // OpenSSH public key lines (CA keys for TrustedUserCAKeys, user keys for
  // AuthorizedKeysFile); empty leaves the setting at "none".
  std::string trusted_user_ca_keys;
  std::string authorized_keys;
  // Further sshd_config lines, e.g. an AuthorizedKeysCommand.
  std::string extra_config = {};
};

class Sshd {
 public:
  explicit Sshd(const SshdOptions& options);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string Log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with extra environment variables, standard input empty.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {}, int timeout_seconds = 60);

// The current user's login name.
std::string CurrentUser();

// ssh to 127.0.0.1:port as the current user, agent only, no prompts.
CommandResult RunSsh(const std::string& agent_socket, int port, const std::string& command);

}  // namespace kovra::agenttest

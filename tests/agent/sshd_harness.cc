/*
 * Runs child programs with their output sent to files, and builds a private sshd and an ssh client
 * call on top of that. Both paths start in spawn: RunCommand waits for its child under a deadline
 * and returns status and output, while Sshd keeps its child running until the destructor. The Sshd
 * constructor needs its steps in order, since the host key, the key files and the port all go into
 * the configuration that sshd reads at start. It then polls the port, so a test can connect once
 * the constructor is done.
 */
#include "tests/agent/sshd_harness.h"

#include "tests/support/loopback_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace kovra::agenttest {
namespace {

bool portOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The strings and pointer arrays are built before the fork, so the child only has to make system
// calls. An execve that fails ends the child with 127, which the caller sees as its exit status.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string element(*e);
    const auto eq = element.find('=');
    // A variable given in env replaces the inherited one: with SSH_AUTH_SOCK in env, the inherited
    // SSH_AUTH_SOCK entry is skipped here and the new one is added below, so the child sees it
    // once.
    if (eq == std::string::npos || env.contains(element.substr(0, eq))) continue;
    env_store.push_back(element);
  }
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_store, so they are taken only after its last push_back; a later
  // one could move the strings.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setsid();  // no controlling terminal: ssh never prompts
    ::execve(av[0], av.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int timeout_seconds) {
  TempDir dir;
  CommandResult result;
  const pid_t pid = spawn(argv, env, dir.File("out"), dir.File("err"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    // Past the deadline the child is killed and then waited for without WNOHANG, so it is reaped
    // and st is filled in before it is decoded.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exit code 3 stays 3, while a child ended by SIGKILL (9) gives 128 + 9 = 137, the shell's
  // convention.
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  result.out = ReadFile(dir.File("out"));
  result.err = ReadFile(dir.File("err"));
  return result;
}

Sshd::Sshd(const SshdOptions& options) {
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // privilege separation directory
  const std::string host_key = dir_.File("host_key");
  // Returning here leaves pid_ at -1 and port_ at 0, so ok() is false.
  if (RunCommand({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key}).status != 0) return;
  std::string ca = "none", keys = "none";
  if (!options.trusted_user_ca_keys.empty()) {
    ca = dir_.File("trusted_ca.pub");
    WriteFile(ca, options.trusted_user_ca_keys + "\n");
  }
  if (!options.authorized_keys.empty()) {
    keys = dir_.File("authorized_keys");
    WriteFile(keys, options.authorized_keys + "\n");
  }
  ::chmod(dir_.path().c_str(), 0755);
  port_ = testing::UnusedLoopbackPort();
  const std::string config = dir_.File("sshd_config");
  // The extra lines come last. For most keywords sshd keeps the first value it reads, so they can
  // add settings but rarely change the ones above.
  WriteFile(config, "Port " + std::to_string(port_) +
                        "\nListenAddress 127.0.0.1\n"
                        "HostKey " + host_key + "\nPidFile " + dir_.File("sshd.pid") +
                        "\nAuthorizedKeysFile " + keys + "\nTrustedUserCAKeys " + ca +
                        "\nPubkeyAuthentication yes\nPasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                        "Subsystem sftp internal-sftp\n"
                        "PermitRootLogin yes\nAllowUsers " + CurrentUser() +
                        "\nLogLevel VERBOSE\n" + options.extra_config);
  // With -D sshd stays in the foreground, so pid_ is the server itself. With -e it logs to
  // standard error, which ends up in the file that Log() reads.
  pid_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config}, {}, dir_.File("sshd.out"), dir_.File("sshd.log"));
  for (int i = 0; i < 500 && !portOpen(port_); ++i) {
    int st = 0;
    // An sshd that exits early, for instance over a bad configuration line, is reaped here.
    // Resetting pid_ makes ok() false and keeps the destructor from signalling a process that is
    // gone.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Sshd::~Sshd() {
  // The wait ends before dir_ is destroyed, so the server is gone while its files still exist.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Sshd::Log() const { return ReadFile(dir_.File("sshd.log")); }

CommandResult RunSsh(const std::string& agent_socket, int port, const std::string& command) {
  return RunCommand({"/usr/bin/ssh", "-F", "/dev/null", "-p", std::to_string(port), "-o", "BatchMode=yes",
                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                     "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no", "-o",
                     "IdentityFile=/dev/null", "-o", "LogLevel=ERROR", CurrentUser() + "@127.0.0.1", command},
                    {{"SSH_AUTH_SOCK", agent_socket}});
}

}  // namespace kovra::agenttest

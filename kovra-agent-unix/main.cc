// kovra-agent-unix: the Kovra SSH agent for Unix systems.
//
// Start-up reads the options and the configuration file, makes the ephemeral
// key, opens the proxy and agent sockets (private, 0700), builds the agent,
// and then prints the shell commands that export the sockets or runs the
// child command with them. It serves until SIGINT, SIGTERM or the end of the
// child command.
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovra-agent-unix/agent_server.h"
#include "kovra-agent-unix/aws_role_watch.h"
#include "kovra-agent-unix/configuration.h"
#include "kovra-agent-unix/current_agent.h"
#include "kovra-agent-unix/environment.h"
#include "kovra-agent-unix/ephemeral_key.h"
#include "kovra-agent-unix/socket_directory.h"
#include "kovra-agent-unix/unix_socket.h"
#include "utils/cmdline/flag_set.h"
#include "utils/logging/std_log.h"
#include "version/version.h"

extern char** environ;

namespace kovra::agentunix {
namespace {

constexpr const char* kProgramTitle = "Kovra SSH Agent";

// A fatal start-up error: `shown` on standard error, `logged` to the log.
[[noreturn]] void Fatal(const std::string& shown, const std::string& logged) {
  std::fputs(shown.c_str(), stderr);
  stdlog::Print(logged);
  Exit(1);
}

std::string HomeFromPasswd() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string DefaultConfigPath() {
  std::string home = HomeFromPasswd();
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env ? env : "";
  }
  return home.empty() ? "" : fmt::format("{}/.kovra/agent.json", home);
}

// "~" and "~/..." take the home directory; "~user/..." cannot be expanded.
Result<std::string> ExpandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) {
    if (path.starts_with("~")) return Fail("cannot expand user-specific home dir");
    return path;
  }
  const char* env = std::getenv("HOME");
  std::string home = (env && *env) ? env : HomeFromPasswd();
  if (home.empty()) return Fail("cannot determine home directory");
  return home + path.substr(1);
}

// Blocks SIGINT and SIGTERM in every thread and waits for them on one.
void StartSignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    Exit(0);
  }).detach();
}

void RunChild(const std::vector<std::string>& command, const EnvironmentMap& env) {
  stdlog::Printf("Executing command: [{}]\n", fmt::join(command, " "));
  std::vector<std::string> inherited;
  for (char** e = environ; *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> child_env = ChildEnvironment(env, inherited, [](const std::string& element) {
    stdlog::Printf("Malformed OS environment element {}\n", element);
  });
  stdlog::Printf("env: [{}]\n", fmt::join(child_env, " "));

  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : child_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child starts with the signals the daemon watches unblocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    const std::string err = fmt::format("exec: \"{}\": {}", command[0], std::strerror(rc));
    Fatal(fmt::format("Internal error, aborting: {}\n", err), err + "\n");
  }

  std::thread([pid] {
    stdlog::Print("Waiting for command to finish...");
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      stdlog::Print("Command finished\n");
      Exit(0);
    }
    std::string why;
    if (r != pid) {
      why = std::strerror(errno);
    } else if (WIFEXITED(status)) {
      why = fmt::format("exit status {}", WEXITSTATUS(status));
    } else {
      why = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
    }
    stdlog::Printf("Command finished with error: {}\n", why);
    Exit(1);
  }).detach();
}

// Accepts agent connections forever, one task per connection, each with a
// context that holds only the ephemeral key.
[[noreturn]] void ServeAgentSocket(int listen_fd, const std::shared_ptr<const secsh::PrivateKey>& key) {
  for (;;) {
    auto conn = Accept(listen_fd);
    if (!conn) {
      stdlog::Printf("accept error: {}\n", conn.error().Message());
      // Out of descriptors or similar: give the system a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    agent::Context context;
    context.AddPrivateKey(key);
    std::thread(AgentServer, std::move(*conn), std::move(context)).detach();
  }
}

int Main(int argc, char** argv) {
  cmdline::FlagSet flags(cmdline::ProgramName(argc > 0 ? argv[0] : "kovra-agent-unix"));
  std::string agent_socket, proxy_socket, kovra_url, tls_cert, tls_cert_data, config_path, aws_path;
  bool csh = false, bourne = false, debug = false, version = false;
  flags.String(&agent_socket, "a", "", "Bind address for the agent UNIX-domain socket.  ");
  flags.String(&proxy_socket, "x", "", "Bind address for the agent proxy UNIX-domain socket.  ");
  flags.Bool(&csh, "c", false, "Generate C-shell commands to stdout.");
  flags.Bool(&bourne, "s", false, "Generate Bourne shell commands on stdout.");
  flags.Bool(&debug, "d", false, "Debug mode.");
  flags.Bool(&version, "v", false, "Output version information and exit");
  flags.String(&kovra_url, "kovra", "", "Kovra CA base URL");
  flags.String(&tls_cert, "tls-cert", "", "Kovra TLS CA Certificate");
  flags.String(&tls_cert_data, "tls-cert-data", "", "Kovra TLS CA Certificate data in Base64 encoded format");
  flags.String(&config_path, "config", DefaultConfigPath(), "Kovra agent configuration file");
  flags.String(&aws_path, "aws-credentials-file", "~/.aws/credentials", "Path to AWS API credentials file");
  const cmdline::ParseOutcome outcome = flags.Parse(argc, argv);
  if (auto status = cmdline::ReportParseOutcome(outcome, flags.Usage())) return *status;

  // 1. Version.
  if (version) {
    std::printf("%s\nVersion %s (%s)\nBuild date %s\n", kProgramTitle, std::string(version::Version()).c_str(),
                std::string(version::BuildRevision()).c_str(), std::string(version::BuildDate()).c_str());
    std::printf("Copyright (c) Kovra. All rights reserved.\n");
    Exit(0);
  }

  // 2. Logging.
  if (!debug) stdlog::Discard();
  stdlog::Printf("{} started\n", kProgramTitle);

  // 3. Socket paths.
  const long pid = static_cast<long>(::getpid());
  if (agent_socket.empty() || proxy_socket.empty()) {
    auto dir = MakeSocketDirectory();
    if (!dir) {
      const std::string msg = fmt::format("Failed to create temporary directory: {}\n", dir.error().Message());
      Fatal(msg, msg);
    }
    SetSocketDirectory(*dir);
    if (agent_socket.empty()) agent_socket = fmt::format("{}/agent.{}", *dir, pid);
    if (proxy_socket.empty()) proxy_socket = fmt::format("{}/proxy.{}", *dir, pid);
  }

  // 4. AWS credentials path.
  auto expanded = ExpandHome(aws_path);
  if (!expanded) {
    stdlog::Printf("Failed to resolve credentials path: {}", expanded.error().Message());
    expanded = std::string();
  }
  stdlog::Printf("Using AWS credentials file {}", *expanded);

  // 5. Signals.
  StartSignalWatcher();
  // After the signal mask is set: its refresh thread must not take signals.
  SetAwsCredentialsWriter(std::make_shared<AwsCredentialsWriter>(
      *expanded, [] { return GetAgentAuthorizer().rest; }));

  // 6. Configuration.
  auto config = LoadConfiguration(config_path);
  if (!config) {
    const std::string msg = fmt::format("Failed to read configuration file: {}\n", config.error().Message());
    Fatal(msg, msg);
  }

  // 7. Parameters and the trusted server.
  AgentParams params;
  params.tls_cert = tls_cert;
  params.tls_cert_data = tls_cert_data;
  params.config_file_name = config_path;
  params.id = config->id;
  params.secret = config->secret;
  const TrustedServer* server = nullptr;
  for (const auto& candidate : config->trusted_servers) {
    if (kovra_url.empty() || candidate.url == kovra_url) {
      server = &candidate;
      break;
    }
  }
  if (server) {
    params.url = server->url;
    stdlog::Printf("Kovra server base URL: {}", params.url);
    if (!server->tls_cert.empty()) {
      auto der = DecodeServerCertificate(server->tls_cert);
      if (!der) {
        const std::string msg = fmt::format("Failed to decode trusted Kovra server '{}' certificate: {}\n",
                                            server->url, der.error().Message());
        Fatal(msg, msg);
      }
      params.cert = std::move(*der);
    }
  } else {
    params.url = kovra_url;
  }

  // 8. Ephemeral key.
  auto key = MakeEphemeralKey(pid);
  if (!key) Fatal("Internal error, aborting\n", key.error().Message() + "\n");
  params.key = *key;

  // 9. Proxy socket.
  auto proxy_listener = ListenUnix(proxy_socket);
  if (!proxy_listener) {
    Fatal("Internal error, aborting\n", fmt::format("listen error: {}\n", proxy_listener.error().Message()));
  }
  params.proxy_listener = std::make_shared<Fd>(std::move(*proxy_listener));

  // 10. The agent.
  if (auto st = InitAgent(params); !st) {
    const std::string msg = fmt::format("Failed to initialize agent: {}\n", st.error().Message());
    Fatal(msg, msg);
  }

  // 11. Agent socket.
  auto listener = ListenUnix(agent_socket);
  if (!listener) {
    Fatal("Internal error, aborting\n", fmt::format("listen error: {}\n", listener.error().Message()));
  }

  // 12. Environment.
  const EnvironmentMap env = MakeEnvironmentMap(agent_socket, proxy_socket, pid);

  // 13. Child command or shell commands.
  if (!flags.Args().empty()) {
    RunChild(flags.Args(), env);
  } else {
    const std::string commands = ShellCommands(env, ChooseShellForms(bourne, csh, std::getenv("SHELL")));
    std::fwrite(commands.data(), 1, commands.size(), stdout);
    std::fflush(stdout);
  }

  // 14. Serve.
  ServeAgentSocket(listener->get(), params.key);
}
}  // namespace
}  // namespace kovra::agentunix

int main(int argc, char** argv) { return kovra::agentunix::Main(argc, argv); }

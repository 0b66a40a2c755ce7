// kovra-agent-unix: the Kovra SSH agent for Unix systems.
//
// Start-up reads the options and the configuration file, makes the ephemeral
// key, opens the proxy socket, builds the agent, opens the agent socket
// (both private, 0700), and then prints the shell commands that export the
// sockets or runs the child command with them. The order is part of the
// program's behaviour. One Daemon object holds the state and serves until
// SIGINT, SIGTERM, SIGHUP, SIGQUIT or the end of the child command.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovra-agent-unix/agent_server.h"
#include "kovra-agent-unix/aws_role_watch.h"
#include "kovra-agent-unix/configuration.h"
#include "kovra-agent-unix/current_agent.h"
#include "kovra-agent-unix/daemon.h"
#include "kovra-agent-unix/environment.h"
#include "kovra-agent-unix/ephemeral_key.h"
#include "kovra-agent-unix/socket_directory.h"
#include "kovra-agent-unix/unix_socket.h"
#include "platform/fd.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/process_guard.h"
#include "utils/cmdline/flag_set.h"
#include "utils/logging/std_log.h"
#include "version/version.h"

extern char** environ;

namespace kovra::agentunix {
namespace {

constexpr const char* kProgramTitle = "Kovra SSH Agent";
// The soft descriptor limit is raised up to this (within the hard limit).
constexpr size_t kDescriptorCeiling = 8192;

// A fatal start-up error: `shown` on standard error, `logged` to the log;
// the daemon then ends with status 1.
int fatal(Daemon& daemon, const std::string& shown, const std::string& logged) {
  std::fputs(shown.c_str(), stderr);
  stdlog::Print(logged);
  return daemon.Shutdown(1);
}

std::string homeFromPasswd() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string defaultConfigPath() {
  std::string home = homeFromPasswd();
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env ? env : "";
  }
  return home.empty() ? "" : fmt::format("{}/.kovra/agent.json", home);
}

// "~" and "~/..." take the home directory; "~user/..." cannot be expanded.
Result<std::string> expandHome(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) {
    if (path.starts_with("~")) return Fail("cannot expand user-specific home dir");
    return path;
  }
  const char* env = std::getenv("HOME");
  std::string home = (env && *env) ? env : homeFromPasswd();
  if (home.empty()) return Fail("cannot determine home directory");
  return home + path.substr(1);
}

// Starts the child command with the daemon's variables; the daemon waits
// for its end. An error when it cannot be started.
Status runChild(Daemon& daemon, const std::vector<std::string>& command, const EnvironmentMap& env) {
  stdlog::Printf("Executing command: [{}]\n", fmt::join(command, " "));
  std::vector<std::string> inherited;
  for (char** e = environ; *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> child_env = ChildEnvironment(env, inherited, [](const std::string& element) {
    stdlog::Printf("Malformed OS environment element {}\n", element);
  });
  // Names only: the values may hold the user's secrets.
  std::vector<std::string_view> names;
  for (const auto& element : child_env) names.push_back(std::string_view(element).substr(0, element.find('=')));
  stdlog::Printf("env: [{}]\n", fmt::join(names, " "));

  // The child starts with the signals the daemon watches unblocked.
  auto child = platform::Spawn({.argv = command, .env = std::move(child_env), .unblock_signals = true});
  if (!child) return Fail(fmt::format("exec: \"{}\": {}", command[0], child.error().Message()));
  stdlog::Print("Waiting for command to finish...");
  daemon.WatchChild(child->pid);
  return {};
}

int main(int argc, char** argv) {
  Daemon daemon;
  cmdline::FlagSet flags(cmdline::ProgramName(argc > 0 ? argv[0] : "kovra-agent-unix"));
  std::string agent_socket, proxy_socket, kovra_url, tls_cert, tls_cert_data, config_path, aws_path;
  bool csh = false, bourne = false, debug = false, version = false, background = false;
  flags.String(&agent_socket, "a", "", "Bind address for the agent UNIX-domain socket.  ");
  flags.String(&proxy_socket, "x", "", "Bind address for the agent proxy UNIX-domain socket.  ");
  flags.Bool(&csh, "c", false, "Generate C-shell commands to stdout.");
  flags.Bool(&bourne, "s", false, "Generate Bourne shell commands on stdout.");
  flags.Bool(&debug, "d", false, "Debug mode.");
  // Unlisted in the usage text (its form is fixed); see kovra-agent-unix(1).
  flags.Bool(&background, "fork", false, "");
  flags.Bool(&version, "v", false, "Output version information and exit");
  flags.String(&kovra_url, "kovra", "", "Kovra CA base URL");
  flags.String(&tls_cert, "tls-cert", "", "Kovra TLS CA Certificate");
  flags.String(&tls_cert_data, "tls-cert-data", "", "Kovra TLS CA Certificate data in Base64 encoded format");
  flags.String(&config_path, "config", defaultConfigPath(), "Kovra agent configuration file");
  flags.String(&aws_path, "aws-credentials-file", "~/.aws/credentials", "Path to AWS API credentials file");
  const cmdline::ParseOutcome outcome = flags.Parse(argc, argv);
  if (auto status = cmdline::ReportParseOutcome(outcome, flags.Usage())) return *status;

  // -v does nothing else: no folder, no socket, no log line.
  if (version) {
    std::printf("%s\nVersion %s (%s)\nBuild date %s\n", kProgramTitle, std::string(version::Version()).c_str(),
                std::string(version::BuildRevision()).c_str(), std::string(version::BuildDate()).c_str());
    std::printf("Copyright (c) Kovra. All rights reserved.\n");
    std::fflush(stdout);
    return 0;
  }

  // Logging is settled first, so that every later step can trace.
  if (!debug) stdlog::Discard();
  stdlog::Printf("{} started\n", kProgramTitle);

  // The daemon holds keys and tokens: no core file, no reading of its memory
  // by other processes of the user. Room for many connections.
  if (auto guarded = platform::DisableCoreDumps(); !guarded) {
    stdlog::Printf("Failed to disable core dumps: {}\n", guarded.error().Message());
  }
  platform::RaiseDescriptorLimit(kDescriptorCeiling);

  // -fork: the daemon goes on in a child, and this process exits once the
  // child's sockets are ready, printing the same commands, so that
  // eval "$(kovra-agent-unix -s -fork)" returns. The fork comes before any
  // thread starts and before the pid names the sockets. With a child command
  // the daemon stays in the foreground to wait for it.
  std::optional<platform::Fd> ready_channel;
  if (background && flags.Args().empty()) {
    auto channel = platform::ForkIntoBackground();
    if (!channel) {
      const std::string msg = fmt::format("Failed to start in the background: {}\n", channel.error().Message());
      return fatal(daemon, msg, msg);
    }
    ready_channel = std::move(*channel);
  }

  // Two allocator arenas serve every thread: the connection and tunnel
  // threads come and go, and an arena each kept their memory resident.
  platform::LimitAllocatorArenas(2);

  // The socket folder exists before anything that may fail, so that every
  // way out below has it to remove.
  const long pid = static_cast<long>(::getpid());
  if (agent_socket.empty() || proxy_socket.empty()) {
    auto dir = MakeSocketDirectory();
    if (!dir) {
      const std::string msg = fmt::format("Failed to create temporary directory: {}\n", dir.error().Message());
      return fatal(daemon, msg, msg);
    }
    daemon.SetSocketDirectory(*dir);
    if (agent_socket.empty()) agent_socket = fmt::format("{}/agent.{}", *dir, pid);
    if (proxy_socket.empty()) proxy_socket = fmt::format("{}/proxy.{}", *dir, pid);
  }

  // The credentials path is fixed before any request can change the AWS role.
  auto expanded = expandHome(aws_path);
  if (!expanded) {
    stdlog::Printf("Failed to resolve credentials path: {}", expanded.error().Message());
    expanded = std::string();
  }
  stdlog::Printf("Using AWS credentials file {}", *expanded);

  // Signals are blocked before any other thread starts, so that only the
  // watcher receives them; from here on SIGINT and SIGTERM end the daemon.
  daemon.StartSignalWatcher();
  // After the signal mask is set: the writer's refresh thread must not take
  // signals either.
  daemon.SetAwsCredentialsWriter(
      std::make_shared<AwsCredentialsWriter>(*expanded, [&daemon] { return daemon.CurrentRestClient(); }));

  auto config = LoadConfiguration(config_path);
  if (!config) {
    const std::string msg = fmt::format("Failed to read configuration file: {}\n", config.error().Message());
    return fatal(daemon, msg, msg);
  }

  // The trusted server: the one named by -kovra, else the first listed.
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
        return fatal(daemon, msg, msg);
      }
      params.cert = std::move(*der);
    }
  } else {
    params.url = kovra_url;
  }

  auto key = MakeEphemeralKey(pid);
  if (!key) return fatal(daemon, "Internal error, aborting\n", key.error().Message() + "\n");
  params.key = *key;

  // The proxy socket listens before the agent is built: the proxy is made on
  // it by the first InitAgent and served from then on.
  auto proxy_listener = UnixListener::Listen(proxy_socket);
  if (!proxy_listener) {
    return fatal(daemon, "Internal error, aborting\n",
                 fmt::format("listen error: {}\n", proxy_listener.error().Message()));
  }
  params.proxy_listener = std::move(*proxy_listener);

  if (auto st = daemon.InitAgent(params); !st) {
    const std::string msg = fmt::format("Failed to initialize agent: {}\n", st.error().Message());
    return fatal(daemon, msg, msg);
  }

  // The agent socket appears only now, so a client that finds SSH_AUTH_SOCK
  // always meets a fully built agent.
  auto listener = UnixListener::Listen(agent_socket);
  if (!listener) {
    return fatal(daemon, "Internal error, aborting\n", fmt::format("listen error: {}\n", listener.error().Message()));
  }

  const EnvironmentMap env = MakeEnvironmentMap(agent_socket, proxy_socket, pid);

  // The variables are published only once both sockets listen.
  if (!flags.Args().empty()) {
    if (auto started = runChild(daemon, flags.Args(), env); !started) {
      const std::string err = started.error().Message();
      return fatal(daemon, fmt::format("Internal error, aborting: {}\n", err), err + "\n");
    }
  } else {
    const std::string commands = ShellCommands(env, ChooseShellForms(bourne, csh, std::getenv("SHELL")));
    if (ready_channel) {
      platform::FinishBackgroundStart(std::move(*ready_channel), commands, debug);
    } else {
      std::fwrite(commands.data(), 1, commands.size(), stdout);
      std::fflush(stdout);
    }
  }

  return daemon.Serve(std::move(*listener));
}
}  // namespace
}  // namespace kovra::agentunix

int main(int argc, char** argv) { return kovra::agentunix::main(argc, argv); }

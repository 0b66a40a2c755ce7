// kovra-agent-ctl: the command-line front end of the Unix agent.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kovra-agent-ctl/agent_client.h"
#include "kovra-agent-ctl/agent_commands.h"
#include "kovra-agent-ctl/launcher.h"
#include "kovra-agent-ctl/servers.h"
#include "utils/cmdline/flag_set.h"
#include "utils/logging/std_log.h"
#include "version/version.h"

namespace kovra::ctl {
namespace {

// Tabs separate the columns, and names are padded to one width so that the descriptions line up.
constexpr std::string_view kCommands =
    "  status           \tDisplay Kovra SSH Agent login status\n"
    "  login [USERNAME] \tLogin to Kovra SSH Agent\n"
    "  logout           \tLogout\n"
    "  target list      \tList accessible SSH targets\n"
    "  target set TARGET\tSet target\n"
    "  target unset     \tUnset target\n"
    "  role list        \tList available roles\n"
    "  role set ROLE    \tSet role\n"
    "  role unset       \tUnset role\n"
    "  aws-role list    \tList available AWS roles\n"
    "  aws-role set ROLE\tSet AWS role\n"
    "  aws-role unset   \tUnset AWS role\n"
    "  server list      \tList trusted Kovra servers\n"
    "  server probe URL \tProbe Kovra server at URL\n"
    "  server set URL   \tSelect Kovra server at URL\n"
    "  server remove URL\tRemove Kovra server at URL\n"
    "  setenv           \tOutput env variables\n"
    "  ssh [OPTS] TARGET\tOpen ssh connection to target\n"
    "  sftp [OPTS] TARGET[:FILE] [FILE]\n"
    "                   \tOpen sftp connection to target\n"
    "  scp [OPTS] TARGET[:FILE] [FILE]\n"
    "                   \tOpen scp connection to target\n";

// Holds one invocation of the tool. The constructor registers the flags and copies the arguments,
// Run() parses them and connects to the agent, and dispatch() picks the command. The flag set is
// given the addresses of the bool members, so a Tool must stay where it was built.
class Tool {
 public:
  // argc may be 0, in which case argv[0] is no name to use. flags_ is built from program_, so
  // program_ must stay declared before it.
  Tool(int argc, char** argv)
      : program_(cmdline::ProgramName(argc > 0 ? argv[0] : "kovra-agent-ctl")), flags_(program_) {
    flags_.Bool(&version_, "v", false, "Output version information and exit");
    flags_.Bool(&csh_, "c", false, "Output env variables in C-shell format");
    flags_.Bool(&bourne_, "s", false, "Output env variables in Bourne shell format");
    for (int i = 1; i < argc; ++i) raw_args_.emplace_back(argv[i]);
  }

  int Run();

 private:
  void usage() {
    fmt::print("usage: {} [OPTION]... command [ARGS]\n", program_);
    fmt::print("Possible commands are:\n{}", kCommands);
    fmt::print("Possible options are:\n");
    // The command list goes to standard output and the flag defaults to standard error. Flushing
    // between them keeps their order when both reach the same terminal.
    std::fflush(stdout);
    fmt::print(stderr, "{}", flags_.Defaults());
  }
  int unknownCommand() {
    fmt::print(stderr, "Unknown command\n");
    usage();
    return 1;
  }
  int setEnv();
  int dispatch(AgentClient& agent, const std::string& socket_path);
  int selectionCommand(AgentClient& agent, Selection what, const char* missing);

  std::string program_;
  cmdline::FlagSet flags_;
  std::vector<std::string> raw_args_;
  bool version_ = false;
  bool csh_ = false;
  bool bourne_ = false;
  // The command and its arguments.
  std::vector<std::string> args_;
};

// Returns the exit status of the process: 0 after help or version output, 2 for flags that do not
// parse, 1 for a missing command, socket variable or agent connection, and otherwise what the
// command returns.
int Tool::Run() {
  const cmdline::ParseOutcome outcome = flags_.Parse(raw_args_);
  if (outcome.status == cmdline::ParseStatus::kHelp) {
    usage();
    return 0;
  }
  if (outcome.status == cmdline::ParseStatus::kError) {
    fmt::print(stderr, "{}\n", outcome.error);
    usage();
    return 2;
  }
  if (version_) {
    fmt::print("{}\nVersion {} ({})\nBuild date {}\n", "Kovra Agent Ctl", version::Version(),
               version::BuildRevision(), version::BuildDate());
    return 0;
  }
  // dispatch() and selectionCommand() read args_ from here on and rely on args_[0] being present,
  // which the check below ensures.
  args_ = flags_.Args();
  if (args_.empty()) {
    usage();
    return 1;
  }
  // Must come before the SSH_AUTH_SOCK check: setenv prints the line that sets this variable, so
  // it has to work while it is still unset, and it needs no agent.
  if (args_[0] == "setenv") return setEnv();

  const char* socket_env = std::getenv("SSH_AUTH_SOCK");
  if (socket_env == nullptr || *socket_env == '\0') {
    fmt::print(stderr, "SSH_AUTH_SOCK not set\n");
    return 1;
  }
  const std::string socket_path = socket_env;
  auto agent = AgentClient::Connect(socket_path);
  if (!agent) {
    fmt::print(stderr, "Failed to connect to SSH agent: {}\n", agent.error().Message());
    fmt::print(stderr, "Please check that Kovra SSH Agent is listening at\n  SSH_AUTH_SOCK={}\n",
               socket_path);
    return 1;
  }
  return dispatch(*agent, socket_path);
}

// Prints shell commands for the caller to evaluate, as a process cannot change its parent's
// environment. With KOVRA_AUTH_SOCK=/tmp/a.sock the Bourne form is "SSH_AUTH_SOCK=/tmp/a.sock;
// export SSH_AUTH_SOCK;".
int Tool::setEnv() {
  const auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  const std::pair<std::string, std::string> pairs[] = {
      {"SSH_AUTH_SOCK", value("KOVRA_AUTH_SOCK")},
      {"SSH_AGENT_PID", value("KOVRA_AGENT_PID")},
  };
  bool bourne = bourne_;
  bool csh = csh_;
  // Without -s or -c the login shell decides: "/bin/tcsh" ends with "csh" and gets setenv lines,
  // while "/bin/bash", "/bin/zsh" or an unset SHELL get the Bourne form. With both flags, both
  // forms are printed.
  if (!bourne && !csh) {
    (value("SHELL").ends_with("csh") ? csh : bourne) = true;
  }
  for (const auto& [name, v] : pairs) {
    // A variable that is unset or empty is left out, so evaluating the output does not blank a
    // value the shell already has.
    if (v.empty()) continue;
    if (bourne) fmt::print("{}={}; export {};\n", name, v, name);
    if (csh) fmt::print("setenv {} {};\n", name, v);
  }
  return 0;
}

// Shared by role, aws-role and target, which differ only in `what` and in the text printed when
// "set" lacks its name. A command with no subcommand lists.
int Tool::selectionCommand(AgentClient& agent, Selection what, const char* missing) {
  const std::string sub = args_.size() > 1 ? args_[1] : "list";
  // "list -json", or "-json" alone: the listing for scripts.
  if (sub == "-json" || (sub == "list" && args_.size() > 2 && args_[2] == "-json")) {
    switch (what) {
      case Selection::kRole: return ListRolesJson(agent);
      case Selection::kAWSRole: return ListAWSRolesJson(agent);
      case Selection::kTarget: return ListTargetsJson(agent);
    }
  }
  if (sub == "list") {
    switch (what) {
      case Selection::kRole: return ListRoles(agent);
      case Selection::kAWSRole: return ListAWSRoles(agent);
      case Selection::kTarget: return ListTargets(agent);
    }
  }
  if (sub == "set") {
    // The three are the command, "set" and the name. A name with spaces must be quoted: role set
    // power users has four arguments and is refused, with the same text as a missing name.
    if (args_.size() != 3) {
      fmt::print(stderr, "{}", missing);
      return 1;
    }
    return SetCommand(agent, what, args_[2]);
  }
  if (sub == "unset") return UnsetCommand(agent, what);
  return unknownCommand();
}

int Tool::dispatch(AgentClient& agent, const std::string& socket_path) {
  const std::string& command = args_[0];
  // What follows the command name goes on without it: for "ssh -v alice@web01" the launcher gets
  // "-v" and "alice@web01", so its target index counts from there.
  const std::vector<std::string> rest(args_.begin() + 1, args_.end());
  if (command == "status") {
    if (!rest.empty() && rest[0] == "-json") return StatusJsonCommand(agent, socket_path);
    return StatusCommand(agent, socket_path);
  }
  if (command == "ssh-config") {
    if (!rest.empty()) {
      usage();
      return 1;
    }
    return SshConfigCommand(agent, socket_path);
  }
  if (command == "login") {
    if (rest.size() > 1) {
      usage();
      return 1;
    }
    std::string user;
    // With no name given, the operating-system user is looked up; if that fails, no login is
    // attempted.
    if (rest.empty()) {
      auto current = CurrentUserName();
      if (!current) {
        stdlog::Printf("Failed to get current user: {}", current.error().Message());
        return 1;
      }
      user = *current;
    } else {
      user = rest[0];
    }
    return LoginCommand(agent, user);
  }
  if (command == "logout") return LogoutCommand(agent);
  if (command == "role") return selectionCommand(agent, Selection::kRole, "Missing rolename\n");
  if (command == "aws-role") {
    return selectionCommand(agent, Selection::kAWSRole, "Missing rolename\n");
  }
  if (command == "target") return selectionCommand(agent, Selection::kTarget, "Missing target\n");
  if (command == "server") {
    // `rest` is empty for a bare "server", so this check has to cope with that too. It runs first
    // so that an unknown subcommand gets the usage text.
    if (!IsServerSubcommand(rest)) return unknownCommand();
    return ServerCommand(agent, rest);
  }
  if (IsLauncherCommand(command)) {
    // The client's own exit status is not passed on: when ssh ends with 255, "exit status 255"
    // appears in the message and the tool returns 1.
    if (auto st = ExecuteCommand(agent, command, rest); !st) {
      fmt::print(stderr, "Failed to execute {}: {}\n", command, st.error().Message());
      return 1;
    }
    return 0;
  }
  return unknownCommand();
}

}  // namespace
}  // namespace kovra::ctl

int main(int argc, char** argv) {
  kovra::ctl::Tool tool(argc, argv);
  const int status = tool.Run();
  std::fflush(stdout);
  return status;
}

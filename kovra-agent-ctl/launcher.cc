#include "kovra-agent-ctl/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kovra-agent-ctl/agent_client.h"
#include "kovra-agent-ctl/target_text.h"
#include "kovra-agent-ctl/terminal.h"
#include "platform/process.h"

namespace kovra::ctl {

bool IsLauncherCommand(std::string_view command) {
  return command == "ssh" || command == "scp" || command == "sftp";
}

namespace {

// The options of each client that take a value, as their getopt strings say.
std::string_view optionsWithValue(std::string_view command) {
  if (command == "ssh") return "BbcDEeFIiJLlmOoPpQRSWw";
  if (command == "scp") return "cDFiJlOoPSX";
  return "BbcDFiJlOoPRSX";  // sftp
}

}  // namespace

Result<size_t> FindTargetArgument(std::string_view command, const std::vector<std::string>& args) {
  const std::string_view with_value = optionsWithValue(command);
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      // A cluster of flags; the first that takes a value takes the rest of
      // the word, or the next argument when the word ends with it.
      for (size_t k = 1; k < arg.size(); ++k) {
        if (with_value.find(arg[k]) == std::string_view::npos) continue;
        if (k + 1 == arg.size()) ++i;
        break;
      }
      continue;
    }
    if (arg.find('@') != std::string::npos) return i;
  }
  return Fail("missing target");
}

Result<LaunchPlan> PlanLaunch(std::string_view command, const std::vector<std::string>& args,
                              size_t target_index, const std::vector<std::string>& targets) {
  LaunchPlan plan;
  plan.args = args;
  const std::string& argument = args.at(target_index);
  // Whole targets only: a longer host must never pass for a listed one. scp
  // and sftp may follow the target with ":" and a path.
  const bool takes_path = command != "ssh";
  const std::string* match = nullptr;
  for (const std::string& target : targets) {
    if (argument == target || (takes_path && argument.starts_with(target) && argument[target.size()] == ':')) {
      match = &target;
      break;
    }
  }
  if (match == nullptr) return plan;

  const std::string rest = argument.substr(match->size());
  if (match->find('@') == std::string::npos) return Fail("target does not contain username");
  const TargetParts parts = SplitTarget(*match);

  plan.select = *match;
  plan.args[target_index] = fmt::format("{}@{}{}", parts.user, parts.host, rest);
  std::vector<std::string> front;
  if (!parts.port.empty()) {
    front.push_back(command == "ssh" ? "-p" : "-P");
    front.push_back(parts.port);
  }
  if (!parts.relay.empty()) {
    plan.needs_proxy = true;
    // The client's shell expands the variable.
    front.push_back("-o");
    front.push_back("ProxyCommand " + RelayProxyCommand("$KOVRA_AGENT_PROXY"));
    front.push_back("-o");
    front.push_back("HostName " + RelayHostName(parts));
  }
  plan.args.insert(plan.args.begin(), front.begin(), front.end());
  return plan;
}

namespace {

// The program's path as the search path finds it: the first PATH entry
// holding an executable regular file of that name (an empty entry is the
// current directory). A name with "/" is used as it is.
Result<std::string> lookPath(const std::string& program) {
  const auto executable = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string path = env == nullptr ? "" : env;
  size_t start = 0;
  while (!program.empty()) {
    const size_t end = path.find(':', start);
    const std::string_view dir = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    if (executable(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
}

}  // namespace

Status RunProgram(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return std::unexpected(path.error());
  platform::SpawnRequest request{.argv = {program}, .path = *path};
  request.argv.insert(request.argv.end(), args.begin(), args.end());

  // The child writes to the same streams: nothing of ours may follow its
  // output out of a buffer.
  std::fflush(stdout);
  std::fflush(stderr);
  auto child = platform::Spawn(request);
  if (!child) return Fail(fmt::format("fork/exec {}: {}", *path, child.error().Message()));
  return platform::WaitForExit(child->pid);
}

Status ExecuteCommand(AgentClient& agent, std::string_view command,
                      const std::vector<std::string>& args) {
  if (!IsLauncherCommand(command)) return Fail(fmt::format("unsupported command {}", command));
  auto index = FindTargetArgument(command, args);
  if (!index) return std::unexpected(index.error());

  // No paging here: the server's own default list.
  auto page = agent.RequestTargets(-1, -1);
  if (!page) return std::unexpected(page.error());
  std::vector<std::string> targets;
  for (const agent::TargetHostEntry& host : page->hosts) {
    for (const agent::TargetAccount& target : host.accounts) targets.push_back(target.name);
  }

  auto plan = PlanLaunch(command, args, *index, targets);
  if (!plan) return std::unexpected(plan.error());
  if (!plan->select.empty()) {
    // The agent's identities follow the selected target; whether the
    // selection succeeded shows in the connection itself.
    (void)agent.SelectTarget(plan->select);
  }
  if (plan->needs_proxy) {
    const char* proxy = std::getenv("KOVRA_AGENT_PROXY");
    if (proxy == nullptr || *proxy == '\0') return Fail("KOVRA_AGENT_PROXY is not defined");
  }
  return RunProgram(std::string(command), plan->args);
}

}  // namespace kovra::ctl

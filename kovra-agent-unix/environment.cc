/*
 * Builds the variables that lead clients to the daemon's sockets and renders them for one of two
 * receivers. A map from MakeEnvironmentMap goes either to ShellCommands, as text for a shell to
 * evaluate, or to ChildEnvironment, merged with inherited variables. The functions keep no state.
 */
#include "kovra-agent-unix/environment.h"

#include <fmt/format.h>

#include "encoding/shell_quote.h"

namespace kovra::agentunix {

EnvironmentMap MakeEnvironmentMap(std::string_view agent_socket, std::string_view proxy_socket,
                                  long pid) {
  const std::string pid_text = std::to_string(pid);
  return EnvironmentMap{
      {"SSH_AUTH_SOCK", std::string(agent_socket)},
      {"SSH_AGENT_PID", pid_text},
      {"KOVRA_AUTH_SOCK", std::string(agent_socket)},
      {"KOVRA_AGENT_PID", pid_text},
      {"KOVRA_AGENT_PROXY", std::string(proxy_socket)},
  };
}

ShellForms ChooseShellForms(bool bourne_flag, bool csh_flag, const char* shell_env) {
  ShellForms forms{bourne_flag, csh_flag};
  if (!forms.bourne && !forms.csh) {
    // A string_view must not be built from a null pointer, so an unset SHELL becomes empty text
    // and falls through to the Bourne form.
    const std::string_view shell = shell_env ? shell_env : "";
    if (shell.size() > 2 && shell.ends_with("csh")) {
      forms.csh = true;
    } else {
      forms.bourne = true;
    }
  }
  return forms;
}

std::string ShellCommands(const EnvironmentMap& env, ShellForms forms) {
  std::string out;
  // The socket paths come from TMPDIR or -a and -x: quoted for the shell
  // that evaluates them, so blanks, quotes and "$" arrive unchanged.
  if (forms.bourne) {
    for (const auto& [name, value] : env) {
      out += fmt::format("{}={}; export {};\n", name, encoding::QuoteForBourneShell(value), name);
    }
  }
  if (forms.csh) {
    for (const auto& [name, value] : env) out += fmt::format("setenv {} {};\n", name, encoding::QuoteForCShell(value));
  }
  return out;
}

std::vector<std::string> ChildEnvironment(
    const EnvironmentMap& env, const std::vector<std::string>& inherited,
    const std::function<void(const std::string&)>& malformed) {
  std::vector<std::string> out;
  out.reserve(env.size() + inherited.size());
  // Values go in unquoted, because no shell parses these entries.
  for (const auto& [name, value] : env) out.push_back(fmt::format("{}={}", name, value));
  for (const auto& element : inherited) {
    const auto eq = element.find('=');
    if (eq == std::string::npos) {
      malformed(element);
      continue;
    }
    // The daemon's own value wins: an inherited "SSH_AUTH_SOCK=/old" is dropped when the map has
    // that name, so the child sees one setting.
    if (env.contains(element.substr(0, eq))) continue;
    out.push_back(element);
  }
  return out;
}

}  // namespace kovra::agentunix

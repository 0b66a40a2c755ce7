// The environment settings the daemon exports: as Bourne or C-shell commands
// on standard output, or as the environment of a child command.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::agentunix {

// Variable name -> value. The order of iteration carries no meaning.
using EnvironmentMap = std::map<std::string, std::string>;

// The five exported variables for the given sockets and process id.
EnvironmentMap MakeEnvironmentMap(std::string_view agent_socket, std::string_view proxy_socket,
                                  long pid);

// Which shell forms to print. With neither flag given, a SHELL value longer
// than two characters that ends in "csh" selects the C-shell form, anything
// else (or no SHELL at all) the Bourne form.
struct ShellForms {
  bool bourne = false;
  bool csh = false;
};
ShellForms ChooseShellForms(bool bourne_flag, bool csh_flag, const char* shell_env);

// "NAME=value; export NAME;\n" lines, then "setenv NAME value;\n" lines, as
// selected; each value quoted for its shell when it needs quoting
// (encoding/shell_quote.h).
std::string ShellCommands(const EnvironmentMap& env, ShellForms forms);

// The child command's environment: every variable of `env`, then each
// element of `inherited` whose name is not in `env`. An element without "="
// is reported through `malformed` and left out.
std::vector<std::string> ChildEnvironment(
    const EnvironmentMap& env, const std::vector<std::string>& inherited,
    const std::function<void(const std::string&)>& malformed);

}  // namespace kovra::agentunix

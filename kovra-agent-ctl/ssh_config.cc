#include "kovra-agent-ctl/ssh_config.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "encoding/ascii.h"
#include "kovra-agent-ctl/render.h"

namespace kovra::ctl {
namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Letters, digits and `extra`; not empty, not starting with "-" (which ssh
// or the shell would read as an option), at most `max` bytes.
bool onlyChars(std::string_view s, std::string_view extra, size_t max) {
  if (s.empty() || s.size() > max || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return isAlnum(c) || extra.find(c) != std::string_view::npos; });
}

bool safeUser(std::string_view s) { return onlyChars(s, "._-", 255); }
// IPv6 literals arrive without brackets.
bool safeHost(std::string_view s) { return onlyChars(s, "._-:", 255); }
bool safeRelay(std::string_view s) { return onlyChars(s, "._-", 255); }
bool safePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int port = std::stoi(std::string(s));
  return port >= 1 && port <= 65535;
}
// Written into IdentityAgent (which expands "~", "%" and "${}") and into
// shell commands: absolute, and nothing that either would read.
bool safeSocketPath(std::string_view s) { return !s.empty() && s.front() == '/' && onlyChars(s, "._/+-", 4096); }

// The host's name as a Host pattern: letters, digits, ".", "_" and "-", the
// rest replaced by "-", no leading "-" or ".".
std::string aliasBase(std::string_view name) {
  std::string out;
  for (char c : name) {
    const char k = isAlnum(c) || c == '.' || c == '_' ? c : '-';
    if (k == '-' && (out.empty() || out.back() == '-')) continue;
    if (k == '.' && out.empty()) continue;
    out += k;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "kovra-target" : out;
}

struct Accepted {
  std::string host_name;  // the host entry's name
  std::string target;     // the target's full text
  TargetParts parts;
  std::string alias;
};

}  // namespace

Result<SshConfigOutput> RenderSshConfig(const std::vector<agent::TargetHostEntry>& hosts,
                                        const SshConfigOptions& options) {
  if (!safeSocketPath(options.agent_socket)) {
    return Fail(fmt::format("agent socket path {} cannot be written into an SSH configuration",
                            Quote(options.agent_socket)));
  }
  if (!options.proxy_socket.empty() && !safeSocketPath(options.proxy_socket)) {
    return Fail(fmt::format("agent proxy socket path {} cannot be written into an SSH configuration",
                            Quote(options.proxy_socket)));
  }

  SshConfigOutput out;
  std::vector<Accepted> accepted;
  for (const agent::TargetHostEntry& host : hosts) {
    for (const agent::TargetAccount& account : host.accounts) {
      const auto refuse = [&](std::string_view why) {
        out.refused.push_back(fmt::format("{}: {}", Quote(account.name), why));
      };
      TargetParts parts = SplitTarget(account.name);
      if (parts.user.empty()) {
        refuse("target does not contain username");
      } else if (!safeUser(parts.user)) {
        refuse("unsupported characters in the user name");
      } else if (!safeHost(parts.host)) {
        refuse("unsupported characters in the host name");
      } else if (!parts.relay.empty() && !safeRelay(parts.relay)) {
        refuse("unsupported characters in the relay name");
      } else if (!parts.port.empty() && !safePort(parts.port)) {
        refuse("invalid port");
      } else if (!onlyChars(account.name, "._-:@/[]", 1024)) {
        // Whatever the parsing dropped must not reach the selecting command.
        refuse("unsupported characters in the target");
      } else if (!parts.relay.empty() && options.proxy_socket.empty()) {
        refuse("KOVRA_AGENT_PROXY is not defined");
      } else {
        accepted.push_back({host.name, account.name, std::move(parts), ""});
      }
    }
  }

  // The host's name alone when it names one target; with the user appended
  // when several targets share it; a number appended to what still clashes.
  std::map<std::string, int> per_base;
  for (const Accepted& a : accepted) ++per_base[encoding::AsciiLower(aliasBase(a.host_name))];
  std::set<std::string> taken;
  for (Accepted& a : accepted) {
    std::string base = aliasBase(a.host_name);
    if (per_base[encoding::AsciiLower(base)] > 1) base += "-" + aliasBase(a.parts.user);
    std::string alias = base;
    for (int n = 2; taken.contains(encoding::AsciiLower(alias)); ++n) alias = fmt::format("{}-{}", base, n);
    taken.insert(encoding::AsciiLower(alias));
    a.alias = std::move(alias);
  }

  std::string& text = out.text;
  text += "# OpenSSH client configuration for the targets of the Kovra agent, printed by\n"
          "# kovra-agent-ctl ssh-config. Each connection first selects its target in the\n"
          "# agent (the Match line), as kovra-agent-ctl ssh does.\n";
  for (const Accepted& a : accepted) {
    const TargetParts& p = a.parts;
    text += fmt::format("\nHost {}\n", a.alias);
    text += fmt::format("  HostName {}\n", p.relay.empty() ? p.host : RelayHostName(p));
    text += fmt::format("  User {}\n", p.user);
    text += fmt::format("  Port {}\n", p.port.empty() ? "22" : p.port);
    text += fmt::format("  IdentityAgent {}\n", options.agent_socket);
    if (!p.relay.empty()) text += fmt::format("  ProxyCommand {}\n", RelayProxyCommand(options.proxy_socket));
    // The target text holds only checked parts plus "@", "/", ":" and
    // brackets; single quotes keep the shell from globbing the brackets.
    text += fmt::format("Match originalhost {} exec \"SSH_AUTH_SOCK={} kovra-agent-ctl target set '{}'\"\n",
                        a.alias, options.agent_socket, a.target);
  }
  // Whatever follows this text (in a file that includes it) applies to
  // every host again.
  text += "\nHost *\n";
  return out;
}

}  // namespace kovra::ctl

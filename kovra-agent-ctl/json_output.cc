/*
 * Turns the agent's role, AWS role and target lists and its status into one-line JSON texts. Each
 * public function builds an ordered_json value from its arguments and passes it to line() for
 * serializing; no state is kept between calls. Keys come out in insertion order, so reordering the
 * pairs in the code changes the output.
 */
#include "kovra-agent-ctl/json_output.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "kovra-agent-ctl/target_text.h"

namespace kovra::ctl {
namespace {

using nlohmann::ordered_json;

// One line; bad UTF-8 replaced rather than thrown on.
std::string line(const ordered_json& value) {
  // An indent of -1 selects the compact form; line ends inside a text are escaped, so the appended
  // one is the only raw one.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string RolesJson(const std::vector<std::string>& roles, const std::string& selected) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const std::string& role : roles) list.push_back({{"name", role}, {"selected", role == selected}});
  return line({{"roles", std::move(list)}});
}

std::string AWSRolesJson(const std::vector<std::string>& entries, const std::string& selected) {
  ordered_json list = ordered_json::array();
  for (const std::string& entry : entries) {
    // The first bar splits, so later ones stay in the description. Without a bar, substr(0, npos)
    // takes the whole entry as the name. The selection is compared with the whole entry,
    // description included.
    const size_t bar = entry.find('|');
    list.push_back({{"name", entry.substr(0, bar)},
                    {"description", bar == std::string::npos ? "" : entry.substr(bar + 1)},
                    {"selected", entry == selected}});
  }
  return line({{"aws_roles", std::move(list)}});
}

std::string TargetsJson(const std::vector<agent::TargetHostEntry>& hosts, const std::string& selected) {
  ordered_json list = ordered_json::array();
  for (const agent::TargetHostEntry& host : hosts) {
    ordered_json targets = ordered_json::array();
    for (const agent::TargetAccount& account : host.accounts) {
      const TargetParts parts = SplitTarget(account.name);
      ordered_json port = nullptr;
      int number = 0;
      const char* end = parts.port.data() + parts.port.size();
      // The port counts only if the whole text parses: "2222" gives 2222, while "22x" stops early
      // and an overflowing number sets ec, and both stay null.
      if (const auto [ptr, ec] = std::from_chars(parts.port.data(), end, number);
          !parts.port.empty() && ec == std::errc() && ptr == end) {
        port = number;
      }
      targets.push_back({{"name", account.name},
                         {"user", parts.user},
                         {"host", parts.host},
                         {"port", std::move(port)},
                         {"relay", parts.relay},
                         {"roles", account.roles},
                         {"selected", account.name == selected}});
    }
    list.push_back({{"name", host.name}, {"targets", std::move(targets)}});
  }
  return line({{"hosts", std::move(list)}});
}

std::string StatusJson(const AgentStatus& status, const std::string& socket_path) {
  return line({{"agent_version", status.AgentVersion},
               {"server", status.Server},
               {"server_version", status.ServerVersion},
               {"login_status", status.LoginStatus},
               {"user_name", status.Username},
               {"target", status.SelectedTarget},
               {"role", status.SelectedRole},
               {"agent_socket", socket_path}});
}

}  // namespace kovra::ctl

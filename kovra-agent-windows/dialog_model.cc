/*
 * Converts between the agent's data and what its dialogs show. The list builders gather entries
 * first and then let lastMatch pick the index, so a remembered choice that has vanished falls back
 * to entry 0. ChoiceFromEntry undoes the "-" entry when a selection is read back. Nothing here
 * keeps state between calls.
 */
#include "kovra-agent-windows/dialog_model.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "encoding/ascii.h"

namespace kovra::agentwin {

bool IsNoServer(std::string_view endpoint) { return endpoint.empty() || endpoint == kNoServerEndpoint; }

std::string ServerLabel(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // parse_uri needs a scheme, so "host:443" reads as scheme "host" with path "443", has no
  // authority and comes back whole.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::string(url);
  return std::string(parsed->encoded_host_and_port());
}

std::string TrimSpace(std::string_view text) { return std::string(encoding::TrimAscii(text)); }

std::string MfaInstructionText(std::string_view instruction) {
  std::string text = TrimSpace(instruction);
  // Text that is empty after trimming still gets the mark and becomes ".".
  if (!text.ends_with('.')) text += '.';
  return text;
}

std::string MfaChallengeText(std::string_view challenge) {
  std::string text = TrimSpace(challenge);
  if (!text.ends_with(':')) text += ':';
  return text;
}

std::string ProbeStatusText(httpsprobe::HttpsProbeStatus status) {
  using httpsprobe::HttpsProbeStatus;
  switch (status) {
    case HttpsProbeStatus::kOK:
      return "HTTPS connection OK";
    case HttpsProbeStatus::kUnknownCA:
      return "HTTPS with untrusted certificate";
    case HttpsProbeStatus::kHTTP:
      return "Plaintext connection";
    case HttpsProbeStatus::kTCP:
      return "Non-HTTP server reachable";
    case HttpsProbeStatus::kError:
      return "Connection error";
    case HttpsProbeStatus::kUnknown:
      break;
  }
  return "";
}

namespace {

// Selects the last entry equal to `wanted`, else `fallback`.
int lastMatch(const std::vector<std::string>& entries, const std::string& wanted, int fallback) {
  int selected = fallback;
  for (size_t i = 0; i < entries.size(); ++i) {
    // No break on a match, so with duplicates the later index overwrites the earlier one.
    if (entries[i] == wanted) selected = static_cast<int>(i);
  }
  return selected;
}

}  // namespace

ComboList RoleList(const std::vector<agent::RoleInfo>& roles, const std::string& role) {
  ComboList list;
  list.entries.push_back("-");
  for (const auto& r : roles) list.entries.push_back(r.name);
  list.selected = lastMatch(list.entries, role, 0);
  return list;
}

ComboList TargetList(const std::vector<agent::HostInfo>& hosts, const std::string& role, const std::string& target) {
  ComboList list;
  list.entries.push_back("-");
  for (const auto& host : hosts) {
    for (const auto& account : host.targets) {
      // An empty role skips the filter and lists every account.
      if (!role.empty() && std::find(account.roles.begin(), account.roles.end(), role) == account.roles.end()) {
        continue;
      }
      list.entries.push_back(account.user_name + "@" + account.host_name);
    }
  }
  list.selected = lastMatch(list.entries, target, 0);
  return list;
}

ComboList ClientList(const std::vector<std::string>& clients, const std::string& client) {
  ComboList list;
  list.entries = clients;
  // With no clients, selected is still 0 although there is no entry 0.
  list.selected = lastMatch(list.entries, client, 0);
  return list;
}

std::string ChoiceFromEntry(std::string_view entry) { return entry == "-" ? "" : std::string(entry); }

Result<std::string> EndpointToStore(std::string_view endpoint) {
  // Must come before parsing: "kovra" is also a valid relative reference and would be given a
  // scheme below.
  if (endpoint == kNoServerEndpoint) return std::string(endpoint);
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return Fail(parsed.error().message());
  // The parse result is only a view into endpoint; the url object owns a copy whose scheme can be
  // changed.
  boost::urls::url url(*parsed);
  if (url.scheme() != "http") url.set_scheme("https");
  return std::string(url.buffer());
}

}  // namespace kovra::agentwin

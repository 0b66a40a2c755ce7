/*
 * Carries out the control tool's commands: each asks the agent through an AgentClient, prints the
 * outcome and returns 0, or 1 after an error message on stderr. Text listings go through
 * forEachPage, which prints every page as it arrives. JSON listings and the ssh configuration
 * first gather all pages with collectRoles or collectTargets, so a failure midway leaves no
 * partial output. Setting and clearing a selection share the per-kind table behind kindOf. In the
 * text reports, names from the agent pass through SafeText or a Render function before they are
 * printed.
 */
#include "kovra-agent-ctl/agent_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "encoding/ascii.h"
#include "errors/message_line.h"
#include "kovra-agent-ctl/json_output.h"
#include "kovra-agent-ctl/render.h"
#include "kovra-agent-ctl/ssh_config.h"
#include "kovra-agent-ctl/terminal.h"

namespace kovra::ctl {
namespace {

// Used both as the limit sent with a request and as the size of a full page when deciding whether
// to go on. The two must stay equal: an agent that returned fewer entries than asked for while it
// had more would end the listing early.
constexpr int32_t kPageSize = 100;

int failed(const Error& err) {
  fmt::print(stderr, "{}\n", MessageLine(err));
  return 1;
}

void statusLine(std::string_view label, std::string_view value) {
  fmt::print("  {}\t{}\n", PadRight(label, 16), value);
}

// Shows the prompt and reads the answer to a challenge: a visible line, or
// one typed with echo off followed by a line end of our own.
Result<std::string> readAnswer(const std::string& prompt, bool echo) {
  if (echo) {
    fmt::print("{}", prompt);
    // The prompt has no line end, so buffered output could hold it back while ReadLine already
    // waits for the answer.
    std::fflush(stdout);
    return ReadLine(STDIN_FILENO);
  }
  auto answer = ReadPassword(STDIN_FILENO, prompt);
  fmt::print("\n");
  std::fflush(stdout);
  return answer;
}

// Puts questions to the user until the agent has none left. Each answer brings an error, the end
// of the login or a new challenge, which replaces the old one; the agent alone decides how many
// rounds there are.
Status challengeLoop(AgentClient& agent, Challenge challenge) {
  for (;;) {
    if (!challenge.instruction.empty()) fmt::print("{}\n", SafeText(challenge.instruction));
    std::fflush(stdout);
    auto answer = readAnswer(SafeText(challenge.prompt) + ": ", challenge.echo);
    if (!answer) return Fail("Failed to read user response");
    // Answers lose surrounding blanks, unlike the password in LoginCommand: " 123456 " is sent as
    // "123456". The copy has to be made before the next line zeroes what was typed.
    const std::string trimmed(encoding::TrimAscii(*answer));
    std::fill(answer->begin(), answer->end(), '\0');
    auto reply = agent.AnswerChallenge(trimmed);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->has_value()) return {};
    // The first * opens the Result, the second the optional inside it. Both have been checked by
    // now.
    challenge = **std::move(reply);
  }
}

}  // namespace

Result<std::string> CurrentUserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error number, so rc is used here and not errno.
  if (rc != 0) return std::unexpected(ErrnoError(rc));
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves the pointer null,
  // so this needs a test of its own.
  if (found == nullptr) return Fail(fmt::format("user: unknown userid {}", getuid()));
  // pw_name points into buf, so the name must be copied out before the function returns.
  return std::string(found->pw_name);
}

std::string CurrentUserHome() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The same lookup as in CurrentUserName, but a failed call and a missing entry both become an
  // empty string. Callers have to check for that before building a path from it.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_dir;
}

int StatusCommand(AgentClient& agent, const std::string& socket_path) {
  fmt::print("Kovra SSH Agent Status\n");
  // Puts the heading out before the wait for the agent, and ahead of any error text on stderr when
  // both streams go to the same terminal.
  std::fflush(stdout);
  auto status = agent.RequestStatus();
  if (!status) {
    fmt::print(stderr, "{}\n\n", MessageLine(status.error()));
    fmt::print(stderr, "Please check that Kovra SSH Agent is listening at\n  SSH_AUTH_SOCK={}\n",
               socket_path);
    return 1;
  }
  if (!status->AgentVersion.empty()) statusLine("Agent Version", SafeText(status->AgentVersion));
  // An agent that answers but has no server is a valid state: the report ends here with exit
  // status 0, and the login, target and role lines are left out.
  if (status->Server.empty()) {
    fmt::print("  {}\n", PadRight("No trusted Kovra servers", 16));
    return 0;
  }
  statusLine("Kovra Server", SafeText(status->Server));
  if (!status->ServerVersion.empty()) statusLine("Server Version", SafeText(status->ServerVersion));
  // Built in pieces because the user name is optional: "alice" with the status "logged in" prints
  // as "alice logged in", and without a name only the status follows the tab.
  fmt::print("  {}\t", PadRight("Login status", 16));
  if (!status->Username.empty()) fmt::print("{} ", SafeText(status->Username));
  fmt::print("{}\n", SafeText(status->LoginStatus));
  if (!status->SelectedTarget.empty()) statusLine("Target", SafeText(status->SelectedTarget));
  if (!status->SelectedRole.empty()) statusLine("Role", RenderRole(status->SelectedRole));
  return 0;
}

int LoginCommand(AgentClient& agent, const std::string& user) {
  std::fflush(stdout);
  auto password = ReadPassword(STDIN_FILENO, fmt::format("{}'s password: ", user));
  fmt::print("\n");
  std::fflush(stdout);
  if (!password) {
    fmt::print(stderr, "Failed to read password: {}\n", MessageLine(password.error()));
    return 1;
  }
  // Sent exactly as typed: blanks may be part of a password.
  auto reply = agent.Login(user, *password);
  // Comes before the reply is examined, so the typed password is cleared on the failure path too.
  std::fill(password->begin(), password->end(), '\0');
  if (!reply) return failed(reply.error());
  // A value inside the optional is the agent's first further question; an empty one means that the
  // password was enough.
  if (reply->has_value()) {
    if (auto st = challengeLoop(agent, **std::move(reply)); !st) return failed(st.error());
  }
  return 0;
}

int LogoutCommand(AgentClient& agent) {
  if (auto st = agent.Logout(); !st) return failed(st.error());
  fmt::print("Logged out\n");
  return 0;
}

namespace {

// Pages through a listing, `kPageSize` entries a request, until a page comes
// back shorter. `show` prints a page and returns its entry count, or nullopt
// to stop early.
template <class Fetch, class Show>
int forEachPage(Fetch fetch, Show show) {
  // With 250 entries the offsets are 0, 100 and 200, and the third page, 50 long, ends the loop.
  // With exactly 200 the third page is empty and ends it the same way. If a later page fails, the
  // earlier ones are already printed and the result is 1.
  for (int32_t offset = 0;; offset += kPageSize) {
    auto page = fetch(offset);
    if (!page) return failed(page.error());
    const std::optional<size_t> count = show(*page, offset == 0);
    if (!count || *count < static_cast<size_t>(kPageSize)) return 0;
  }
}

// A roles or AWS roles page, the selected entry marked.
size_t showRoles(const RolesPage& page, std::string (*render)(std::string_view)) {
  for (const std::string& role : page.entries) {
    // Compares the agent's own texts, since rendering may change how a name looks. The selected
    // text comes from this page alone, so a page without a flagged entry normally shows no mark.
    if (role == page.selected) {
      fmt::print("* \33[1;32m{}\33[0m\n", render(role));
    } else {
      fmt::print("  {}\n", render(role));
    }
  }
  return page.entries.size();
}

// What set and unset do for one kind of selection.
struct SelectionKind {
  Result<std::string> (AgentClient::*select)(const std::string&);
  bool role_argument;                           // the name may carry a role's description
  std::string (*selected_line)(const std::string&);
  const char* cleared_line;
};

// The entries are function-local statics, so the returned reference stays valid after the call.
// Targets share the return after the switch, which also keeps every path returning a value.
const SelectionKind& kindOf(Selection what) {
  static const SelectionKind kRole{&AgentClient::SelectRole, true,
                                   [](const std::string& s) { return fmt::format("Selected role {}\n", RenderRole(s)); },
                                   "Cleared selected role\n"};
  static const SelectionKind kAWSRole{&AgentClient::SelectAWSRole, true,
                                      [](const std::string& s) { return fmt::format("Selected AWS role '{}'\n", SafeText(s)); },
                                      "Cleared selected AWS role\n"};
  static const SelectionKind kTarget{&AgentClient::SelectTarget, false,
                                     [](const std::string& s) { return fmt::format("Selected target '{}'\n", SafeText(s)); },
                                     "Cleared selected target\n"};
  switch (what) {
    case Selection::kRole:
      return kRole;
    case Selection::kAWSRole:
      return kAWSRole;
    case Selection::kTarget:
      break;
  }
  return kTarget;
}

}  // namespace

int ListRoles(AgentClient& agent) {
  return forEachPage([&](int32_t offset) { return agent.RequestRoles(offset, kPageSize); },
                     [](const RolesPage& page, bool first) -> std::optional<size_t> {
                       if (first) {
                         if (page.entries.empty()) {
                           fmt::print(
                               "No available roles. Administrator has not enabled any roles to be accessible by "
                               "agent.\n");
                           // Stops with exit status 0. Only an empty first page means that there
                           // are no roles; an empty later page just follows a last page that was
                           // exactly full.
                           return std::nullopt;
                         }
                         fmt::print("Available roles:\n");
                       }
                       return showRoles(page, RenderRole);
                     });
}

int ListAWSRoles(AgentClient& agent) {
  // Printed before the first request, so the heading appears even when the list is empty or the
  // request fails.
  fmt::print("Available AWS roles:\n");
  return forEachPage([&](int32_t offset) { return agent.RequestAWSRoles(offset, kPageSize); },
                     [](const RolesPage& page, bool) -> std::optional<size_t> {
                       return showRoles(page, RenderAWSRole);
                     });
}

int ListTargets(AgentClient& agent) {
  fmt::print("Accessible targets and granting roles:\n");
  return forEachPage([&](int32_t offset) { return agent.RequestTargets(offset, kPageSize); },
                     [](const TargetsPage& page, bool) -> std::optional<size_t> {
                       for (const agent::TargetHostEntry& host : page.hosts) {
                         fmt::print("\n  {}\n", SafeText(host.name));
                         for (const agent::TargetAccount& target : host.accounts) {
                           std::string roles;
                           for (const std::string& role : target.roles) {
                             if (!roles.empty()) roles += ", ";
                             roles += RenderRole(role);
                           }
                           // Padded before the colour codes go around it; otherwise their
                           // invisible bytes would count towards the 32 columns and shift the
                           // roles of the selected line.
                           const std::string name = PadRight(SafeText(target.name), 32);
                           if (target.name == page.selected) {
                             fmt::print("*     \33[1;32m{}\33[0m\t{}\n", name, roles);
                           } else {
                             fmt::print("      {}\t{}\n", name, roles);
                           }
                         }
                       }
                       // Pages are counted in hosts, not accounts: 100 hosts with three accounts
                       // each are one full page, and the next offset is 100, not 300.
                       return page.hosts.size();
                     });
}

namespace {

// Every page of a listing, concatenated, with the selected entry's text.
template <class Page>
struct AllPages {
  Page page;
  // When set, page holds only what arrived before the failure, so callers test this before they
  // use the page.
  std::optional<Error> error;
};

AllPages<RolesPage> collectRoles(AgentClient& agent, bool aws) {
  AllPages<RolesPage> all;
  for (int32_t offset = 0;; offset += kPageSize) {
    auto page = aws ? agent.RequestAWSRoles(offset, kPageSize) : agent.RequestRoles(offset, kPageSize);
    if (!page) {
      all.error = page.error();
      return all;
    }
    all.page.entries.insert(all.page.entries.end(), page->entries.begin(), page->entries.end());
    // Only a page with a flagged entry may change the selection. If page one flags "admin" and
    // page two flags nothing, "admin" stays; a plain assignment would erase it.
    if (!page->selected.empty()) all.page.selected = page->selected;
    if (page->entries.size() < static_cast<size_t>(kPageSize)) return all;
  }
}

AllPages<TargetsPage> collectTargets(AgentClient& agent) {
  AllPages<TargetsPage> all;
  for (int32_t offset = 0;; offset += kPageSize) {
    auto page = agent.RequestTargets(offset, kPageSize);
    if (!page) {
      all.error = page.error();
      return all;
    }
    all.page.hosts.insert(all.page.hosts.end(), page->hosts.begin(), page->hosts.end());
    if (!page->selected.empty()) all.page.selected = page->selected;
    // Measured in hosts, as in ListTargets, to match the offset and limit of the request.
    if (page->hosts.size() < static_cast<size_t>(kPageSize)) return all;
  }
}

}  // namespace

int ListRolesJson(AgentClient& agent) {
  auto all = collectRoles(agent, false);
  // Checked before anything is printed, so a failure leaves stdout empty and a program reading it
  // never gets half a document.
  if (all.error) return failed(*all.error);
  fmt::print("{}", RolesJson(all.page.entries, all.page.selected));
  return 0;
}

int ListAWSRolesJson(AgentClient& agent) {
  auto all = collectRoles(agent, true);
  if (all.error) return failed(*all.error);
  fmt::print("{}", AWSRolesJson(all.page.entries, all.page.selected));
  return 0;
}

int ListTargetsJson(AgentClient& agent) {
  auto all = collectTargets(agent);
  if (all.error) return failed(*all.error);
  fmt::print("{}", TargetsJson(all.page.hosts, all.page.selected));
  return 0;
}

int StatusJsonCommand(AgentClient& agent, const std::string& socket_path) {
  auto status = agent.RequestStatus();
  // Writes only the error line, without the heading and the socket hint of StatusCommand. A status
  // without a server is no failure here either and is printed as JSON.
  if (!status) return failed(status.error());
  fmt::print("{}", StatusJson(*status, socket_path));
  return 0;
}

int SshConfigCommand(AgentClient& agent, const std::string& socket_path) {
  auto all = collectTargets(agent);
  if (all.error) return failed(*all.error);
  const char* proxy = std::getenv("KOVRA_AGENT_PROXY");
  // The variable may be unset, and building a std::string from a null pointer is undefined, so
  // null becomes an empty string first.
  auto config = RenderSshConfig(all.page.hosts, {socket_path, proxy == nullptr ? "" : proxy});
  if (!config) return failed(config.error());
  std::fflush(stdout);
  // Refused targets go to stderr, which keeps stdout pure configuration that can be redirected to
  // a file. They do not change the exit status.
  for (const std::string& line : config->refused) fmt::print(stderr, "Skipped target {}\n", line);
  fmt::print("{}", config->text);
  return 0;
}

int SetCommand(AgentClient& agent, Selection what, const std::string& name) {
  const SelectionKind& kind = kindOf(what);
  // Only the role kinds go through ParseRoleArgument; a target name is sent exactly as given.
  auto selected = (agent.*kind.select)(kind.role_argument ? ParseRoleArgument(name) : name);
  if (!selected) return failed(selected.error());
  // Shows the name from the agent's reply, not the argument, so the user sees what was really
  // selected.
  fmt::print("{}", kind.selected_line(*selected));
  return 0;
}

int UnsetCommand(AgentClient& agent, Selection what) {
  const SelectionKind& kind = kindOf(what);
  // The empty name is the request to clear. It goes to the agent directly, without
  // ParseRoleArgument, and the text of the reply is not used.
  auto cleared = (agent.*kind.select)("");
  if (!cleared) return failed(cleared.error());
  fmt::print("{}", kind.cleared_line);
  return 0;
}

}  // namespace kovra::ctl

// kovra-agent-ctl as a program against a stand-in agent: command line,
// usage and exit statuses, the environment commands, exact output of the
// listings, and every kind of bad reply. Nothing here needs the server.
#include <gtest/gtest.h>

#include <algorithm>

#include "secsh/agent/messages.h"

#include <string>
#include <vector>

#include "tests/ctl/fake_agent.h"
#include "tests/support/run_command.h"

namespace kovra::ctltest {
namespace {

using testing::CommandOptions;
using testing::CommandResult;

// Reply types of the SSH agent protocol: 5 is SSH_AGENT_FAILURE and 6 is SSH_AGENT_SUCCESS.
constexpr uint8_t kFailure = 5, kSuccess = 6;

// A test gives withAgent() the scripted replies and a command line. It puts a FakeAgent on
// socket_, runs the real program through ctl(), and hands back the output and, on request, what
// the agent received. Calling ctl() alone leaves the socket path without a listener, which suits
// commands that need no agent and the case of a dead one.
class CtlCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testing::ScopedTempDir::Create("kovra-ctl-cli-");
    ASSERT_TRUE(dir.has_value());
    dir_ = std::make_unique<testing::ScopedTempDir>(std::move(*dir));
    // Only the path is fixed here; a socket appears there when a FakeAgent is made.
    socket_ = dir_->path() + "/agent.sock";
  }

  // Runs the tool with SSH_AUTH_SOCK at our socket path and a clean agent
  // environment.
  CommandResult ctl(std::vector<std::string> args, CommandOptions options = {}) {
    args.insert(args.begin(), KOVRA_CTL_PATH);
    options.env.push_back("SSH_AUTH_SOCK=" + socket_);
    // The setenv command reads some of these, so values from the developer's shell would change
    // its output. SetenvForms passes three of them in options.env and expects them to arrive, so a
    // variable set in env must win over the same name in unset_env.
    for (const char* name : {"KOVRA_AUTH_SOCK", "KOVRA_AGENT_PID", "KOVRA_AGENT_PROXY", "SHELL"}) {
      options.unset_env.push_back(name);
    }
    options.timeout = std::chrono::seconds(20);
    auto result = testing::RunCommand(args, options);
    EXPECT_TRUE(result.has_value());
    EXPECT_FALSE(result->timed_out);
    return result.value_or(CommandResult{});
  }

  // Runs the tool against a fake agent that gives `replies` in turn.
  CommandResult withAgent(std::vector<Bytes> replies, std::vector<std::string> args,
                          std::vector<uint8_t>* seen = nullptr,
                          std::vector<Bytes>* payloads = nullptr) {
    // The agent must exist before the program starts, and it stays until this function returns. An
    // empty list of replies suits commands that should fail before they ask anything.
    FakeAgent agent(socket_, std::move(replies));
    CommandResult r = ctl(std::move(args));
    // Read only after the program has ended, so the record covers its whole run.
    if (seen != nullptr) *seen = agent.RequestTypes();
    if (payloads != nullptr) *payloads = agent.Requests();
    return r;
  }

  std::unique_ptr<testing::ScopedTempDir> dir_;
  std::string socket_;
};

// The fields are packed as strings one after another, without a count in front. Tests pass 7, 8 or
// 9 of them to see that the program copes with each number.
Bytes statusReply(std::vector<std::string> fields) {
  Bytes payload;
  for (const std::string& f : fields) payload = Concat({payload, String(f)});
  return Frame(143, payload);
}

// Both kinds carry the same list of names and flags; the type only picks the encoder, and any
// value other than the AWS one gives the plain roles reply.
Bytes rolesReply(std::vector<agent::FlaggedName> roles, uint8_t type = agent::RolesResponse::kType) {
  if (type == agent::AwsRolesResponse::kType) return agent::AwsRolesResponse{std::move(roles)}.Encode();
  return agent::RolesResponse{std::move(roles)}.Encode();
}

// Three exit codes are kept apart: 1 when the command is missing, 0 when help was asked for, and 2
// for an unknown option.
TEST_F(CtlCliTest, UsageVersionAndOptionErrors) {
  CommandResult none = ctl({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.out.starts_with(
      "usage: kovra-agent-ctl [OPTION]... command [ARGS]\nPossible commands are:\n"
      "  status           \tDisplay Kovra SSH Agent login status\n"))
      << none.out;
  EXPECT_NE(none.out.find("  sftp [OPTS] TARGET[:FILE] [FILE]\n"
                          "                   \tOpen sftp connection to target\n"),
            std::string::npos);
  EXPECT_TRUE(none.out.ends_with("\tOpen scp connection to target\nPossible options are:\n"));
  // The usage text goes to stdout, but the list of options that belongs under its last line goes
  // to stderr.
  EXPECT_EQ(none.err,
            "  -c\tOutput env variables in C-shell format\n"
            "  -s\tOutput env variables in Bourne shell format\n"
            "  -v\tOutput version information and exit\n");

  for (const char* help : {"-h", "-help"}) {
    CommandResult r = ctl({help});
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_TRUE(r.out.starts_with("usage: kovra-agent-ctl ")) << help;
  }

  CommandResult bad = ctl({"-q", "status"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -q\n")) << bad.err;
  EXPECT_TRUE(bad.out.starts_with("usage: ")) << bad.out;

  // -v wins over the command behind it: the version is printed and "status" is not carried out, so
  // no agent is needed.
  CommandResult version = ctl({"-v", "status"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("Kovra Agent Ctl\nVersion 31.0 (")) << version.out;
  EXPECT_NE(version.out.find(")\nBuild date "), std::string::npos);
}

TEST_F(CtlCliTest, SetenvForms) {
  const std::vector<std::string> both = {"KOVRA_AUTH_SOCK=/tmp/a.sock", "KOVRA_AGENT_PID=42"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> lines;
  };
  const std::string bourne_sock = "SSH_AUTH_SOCK=/tmp/a.sock; export SSH_AUTH_SOCK;\n";
  const std::string bourne_pid = "SSH_AGENT_PID=42; export SSH_AGENT_PID;\n";
  const std::string csh_sock = "setenv SSH_AUTH_SOCK /tmp/a.sock;\n";
  const std::string csh_pid = "setenv SSH_AGENT_PID 42;\n";
  // Without an option the shell decides: a SHELL of /bin/tcsh gives the C-shell form, and no SHELL
  // gives the Bourne form. -s overrides a csh, and both options together print both forms. A
  // variable that is not set yields no line, and with none set the output is empty but still a
  // success.
  const Case cases[] = {
      {{"setenv"}, both, {bourne_sock, bourne_pid}},
      {{"setenv"}, {both[0], both[1], "SHELL=/bin/tcsh"}, {csh_sock, csh_pid}},
      {{"-s", "setenv"}, {both[0], both[1], "SHELL=/usr/bin/csh"}, {bourne_sock, bourne_pid}},
      {{"-c", "setenv"}, both, {csh_sock, csh_pid}},
      {{"-s", "-c", "setenv"}, both, {bourne_sock, csh_sock, bourne_pid, csh_pid}},
      {{"setenv"}, {both[0]}, {bourne_sock}},
      {{"setenv"}, {}, {}},
  };
  for (const Case& c : cases) {
    CommandOptions options;
    options.env = c.env;
    CommandResult r = ctl(c.args, options);
    EXPECT_EQ(r.exit_code, 0);
    size_t total = 0;
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
      total += line.size();
    }
    // Every expected line was found, and their lengths add up to the whole output, so nothing else
    // was printed. The order of the lines is left open.
    EXPECT_EQ(r.out.size(), total) << r.out;
  }
}

TEST_F(CtlCliTest, MissingOrDeadAgent) {
  CommandOptions unset;
  // ctl() would set SSH_AUTH_SOCK, so this case calls RunCommand itself.
  unset.unset_env = {"SSH_AUTH_SOCK"};
  auto r = testing::RunCommand({KOVRA_CTL_PATH, "status"}, unset);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "SSH_AUTH_SOCK not set\n");
  EXPECT_EQ(r->out, "");

  // No FakeAgent was made, so the socket file does not exist and the connection fails at once.
  CommandResult dead = ctl({"role", "list"});
  EXPECT_EQ(dead.exit_code, 1);
  EXPECT_EQ(dead.err, "Failed to connect to SSH agent: dial unix " + socket_ +
                          ": connect: no such file or directory\n"
                          "Please check that Kovra SSH Agent is listening at\n  SSH_AUTH_SOCK=" +
                          socket_ + "\n");
}

TEST_F(CtlCliTest, BadRepliesAreReportedNeverTrusted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Bytes reply;
    std::string err;
  };
  // The header announces 262145 bytes, one more than 256 KiB, but only 64 follow. The program has
  // to refuse on the length alone; reading on would end in a different error.
  const Bytes too_long = Concat({Uint32(256 * 1024 + 1), Bytes(64, 0x41)});
  // The first group breaks the framing: no reply, a header of 2 bytes instead of 4, or a length of
  // 20 with 2 bytes behind it. The second has whole frames of a wrong type or a failure with and
  // without text. The last has lists that stop early, up to a count of 0xffffffff with no entries
  // behind it.
  const Case cases[] = {
      {"too long", {"role", "list"}, too_long, "Message too long\n"},
      {"no reply", {"logout"}, {}, "EOF\n"},
      {"cut header", {"logout"}, Bytes{0, 0}, "Truncated header: unexpected EOF\n"},
      {"cut body", {"logout"}, Concat({Uint32(20), Bytes{6, 0}}), "EOF\n"},
      {"empty frame", {"logout"}, Uint32(0), "EOF\n"},
      {"wrong type", {"role", "list"}, Frame(99), "Operation failed: unexpected response from agent: 99\n"},
      {"bare failure", {"aws-role", "unset"}, Frame(kFailure), "Operation failed: unknown error\n"},
      {"agent's text", {"role", "set", "x"}, Frame(kFailure, String("Unknown role")), "Unknown role\n"},
      {"bare logout failure", {"logout"}, Frame(kFailure), "Logout failed\n"},
      {"odd logout reply", {"logout"}, Frame(7), "Logout failed: unexpected response from agent: 7\n"},
      {"cut roles", {"role"}, Frame(137, Concat({String("admin")})),
       "Operation failed: invalid response from agent\n"},
      {"cut targets", {"target", "list"}, Frame(140, Concat({Uint32(1), String("h"), Uint32(2)})),
       "Operation failed: invalid response from agent\n"},
      {"huge count", {"target"}, Frame(140, Uint32(0xffffffff)),
       "Operation failed: invalid response from agent\n"},
  };
  for (const Case& c : cases) {
    CommandResult r = withAgent({c.reply}, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.ends_with(c.err)) << c.name << ": " << r.err;
  }

  CommandResult status = withAgent({Frame(kFailure)}, {"status"});
  EXPECT_EQ(status.exit_code, 1);
  // The heading is already on stdout when the bad reply arrives, so it appears although the
  // command fails.
  EXPECT_EQ(status.out, "Kovra SSH Agent Status\n");
  EXPECT_EQ(status.err, "Unknown status\n\nPlease check that Kovra SSH Agent is listening at\n"
                        "  SSH_AUTH_SOCK=" + socket_ + "\n");
  CommandResult odd = withAgent({Frame(kSuccess, String(""))}, {"status"});
  EXPECT_TRUE(odd.err.starts_with("Failed to get status: unknown message 6\n\n")) << odd.err;

  // "server set" asks for the status first, so a bad first reply is reported as a status error and
  // the url is not reached.
  CommandResult login = withAgent({Frame(42)}, {"server", "set", "https://x"});
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_EQ(login.err, "Failed to request agent status: Failed to get status: unknown message 42\n");
}

TEST_F(CtlCliTest, CommandErrorsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // Two names after "set" count as a missing name, just like none. For ssh, -v with one word is
  // not enough to name a target.
  const Case cases[] = {
      {{"frobnicate"}, "Unknown command\n", 1},
      {{"role", "frob"}, "Unknown command\n", 1},
      {{"server", "add", "https://x"}, "Unknown command\n", 1},
      {{"role", "set"}, "Missing rolename\n", 1},
      {{"role", "set", "a", "b"}, "Missing rolename\n", 1},
      {{"aws-role", "set"}, "Missing rolename\n", 1},
      {{"target", "set"}, "Missing target\n", 1},
      {{"ssh", "-v", "web01"}, "Failed to execute ssh: missing target\n", 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> seen;
    CommandResult r = withAgent({}, c.args, &seen);
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // No request reached the agent: the command line was refused before anything was sent.
    EXPECT_TRUE(seen.empty()) << c.args[0];
  }
  CommandResult login = withAgent({}, {"login", "a", "b"});
  EXPECT_EQ(login.exit_code, 1);
  EXPECT_TRUE(login.out.starts_with("usage: ")) << login.out;

  // Standard input is not a terminal: nothing is sent.
  std::vector<uint8_t> seen;
  CommandResult no_tty = withAgent({Frame(kSuccess, String(""))}, {"login", "alice"}, &seen);
  EXPECT_EQ(no_tty.exit_code, 1);
  // The prompt is printed before the program finds that it cannot read from a terminal.
  // RunCommand's stdin is none, hence the ioctl error, and no login request follows.
  EXPECT_EQ(no_tty.out, "alice's password: \n");
  EXPECT_EQ(no_tty.err, "Failed to read password: inappropriate ioctl for device\n");
  EXPECT_TRUE(seen.empty());

  const Bytes status = statusReply({"https://s", "", "31.0", "logged out", "", "", "", ""});
  for (const auto& [args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"server", "probe"}, "Missing url\n"},
           {{"server", "set", "a", "b"}, "Missing url\n"},
           {{"server", "probe", "http://127.0.0.1:1"}, "Invalid url 'http://127.0.0.1:1'\n"}}) {
    std::vector<uint8_t> types;
    CommandResult r = withAgent({status}, args, &types);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
    // The server commands do ask for the status, type 142, before they look at the url. Nothing
    // may follow it when the url is missing, doubled or refused.
    EXPECT_EQ(types, std::vector<uint8_t>{142});
  }
}

TEST_F(CtlCliTest, StatusLines) {
  // An empty first field means that there is no server: one line says so, and the "logged out" in
  // the fourth field is not shown.
  CommandResult empty =
      withAgent({statusReply({"", "", "31.0", "logged out", "", "", "", ""})}, {"status"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out,
            "Kovra SSH Agent Status\n"
            "  Agent Version   \t31.0\n"
            "  No trusted Kovra servers\n");

  // Nine fields, where the last two add no line to the output. The role is quoted because it holds
  // a blank.
  CommandResult full = withAgent(
      {statusReply({"https://kovra.test", "31.0.7", "31.0", "logged in", "alice",
                    "alice@web01", "power users", "", "/tmp/agent.json"})},
      {"status"});
  EXPECT_EQ(full.exit_code, 0);
  EXPECT_EQ(full.out,
            "Kovra SSH Agent Status\n"
            "  Agent Version   \t31.0\n"
            "  Kovra Server    \thttps://kovra.test\n"
            "  Server Version  \t31.0.7\n"
            "  Login status    \talice logged in\n"
            "  Target          \talice@web01\n"
            "  Role            \t\"power users\"\n");

  // Seven fields are still accepted. Empty ones leave out their line, so neither version is
  // printed, and without a user the login status stands alone.
  CommandResult logged_out =
      withAgent({statusReply({"https://k", "", "", "logged out", "", "", ""})}, {"status"});
  EXPECT_EQ(logged_out.out,
            "Kovra SSH Agent Status\n"
            "  Kovra Server    \thttps://k\n"
            "  Login status    \tlogged out\n");
}

TEST_F(CtlCliTest, ListingsMarkTheSelectedEntryAndPage) {
  std::vector<agent::FlaggedName> full_page;
  // Exactly 100 names, the page size the program asks for, so it cannot know that the list is
  // complete and must ask again. The empty second page ends the listing.
  for (int i = 0; i < 100; ++i) full_page.push_back({"role" + std::to_string(i), i == 7});
  std::vector<Bytes> payloads;
  CommandResult roles = withAgent({rolesReply(full_page), rolesReply({})}, {"role"}, nullptr, &payloads);
  EXPECT_EQ(roles.exit_code, 0);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], Concat({Bytes{136}, Uint32(0), Uint32(100)}));
  // The second request starts at 100, the number of names received so far, with the same limit.
  EXPECT_EQ(payloads[1], Concat({Bytes{136}, Uint32(100), Uint32(100)}));
  EXPECT_TRUE(roles.out.starts_with("Available roles:\n  role0\n")) << roles.out;
  EXPECT_NE(roles.out.find("  role6\n* \33[1;32mrole7\33[0m\n  role8\n"), std::string::npos);

  // A reply far over the request limit (a user with many names) is read.
  std::vector<agent::FlaggedName> long_names;
  // 40 names of 1000 characters make more than 40000 bytes in one reply. They are fewer than a
  // page of 100, so one scripted reply is enough.
  for (int i = 0; i < 40; ++i) long_names.push_back({std::string(1000, static_cast<char>('a' + i % 26)), false});
  CommandResult big = withAgent({rolesReply(long_names)}, {"role", "list"});
  EXPECT_EQ(big.exit_code, 0) << big.err;
  // 40 names and the heading.
  EXPECT_EQ(std::count(big.out.begin(), big.out.end(), '\n'), 41);

  CommandResult none = withAgent({rolesReply({})}, {"role", "list"});
  EXPECT_EQ(none.out,
            "No available roles. Administrator has not enabled any roles to be accessible by "
            "agent.\n");

  CommandResult spaced = withAgent({rolesReply({{"power users", true}, {"dev", false}})}, {"role"});
  EXPECT_EQ(spaced.out, "Available roles:\n* \33[1;32m\"power users\"\33[0m\n  dev\n");

  // The part before | is the name, the rest a description. The output shows that the name decides
  // on the quotes: "prod account" has a blank and both parts are quoted, while dev-account has
  // none and "Development account" stays bare.
  CommandResult aws = withAgent(
      {rolesReply({{"dev-account|Development account", false}, {"prod account|Prod", true}}, 146)},
      {"aws-role"});
  EXPECT_EQ(aws.out,
            "Available AWS roles:\n  dev-account  Development account\n"
            "* \33[1;32m\"prod account\"  \"Prod\"\33[0m\n");
  // Unlike the plain roles, an empty AWS list prints just its heading.
  CommandResult no_aws = withAgent({rolesReply({}, 146)}, {"aws-role", "list"});
  EXPECT_EQ(no_aws.out, "Available AWS roles:\n");

  // The layout is a count of hosts, then for each its name and a count of accounts; each account
  // has its name, a byte that marks the selected one, a count of roles and the role names. db01
  // has no accounts and must still be listed.
  const Bytes targets = Frame(
      140, Concat({Uint32(2), String("web01"), Uint32(2), String("alice@127.0.0.1"), Bytes{0},
                   Uint32(2), String("developers"), String("power users"), String("root@127.0.0.1"),
                   Bytes{1}, Uint32(1), String("admins"), String("db01"), Uint32(0)}));
  CommandResult list = withAgent({targets}, {"target"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out,
            "Accessible targets and granting roles:\n"
            "\n  web01\n"
            "      alice@127.0.0.1                 \tdevelopers, \"power users\"\n"
            "*     \33[1;32mroot@127.0.0.1                  \33[0m\tadmins\n"
            "\n  db01\n");
}

TEST_F(CtlCliTest, SelectionsSendTheNameAndShowTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    Bytes request;
    Bytes reply;
    std::string out;
  };
  // A role name is taken out of double quotes or backquotes before it is sent, and backquotes
  // leave the backslash alone; a target is sent with its quotes. The text shown comes from the
  // reply, not the argument: "dev" is answered with dev-account, and a success without a name
  // prints ''. Unset is the same request as set with an empty name.
  const Case cases[] = {
      {{"role", "set", "\"power users\""}, Concat({Bytes{138}, String("power users")}),
       Frame(kSuccess, String("power users")), "Selected role \"power users\"\n"},
      {{"role", "set", "power users"}, Concat({Bytes{138}, String("power users")}),
       Frame(kSuccess, String("power users")), "Selected role \"power users\"\n"},
      {{"role", "set", "`a\\b`"}, Concat({Bytes{138}, String("a\\b")}),
       Frame(kSuccess, String("a\\b")), "Selected role a\\b\n"},
      {{"aws-role", "set", "dev"}, Concat({Bytes{144}, String("dev")}),
       Frame(kSuccess, String("dev-account")), "Selected AWS role 'dev-account'\n"},
      {{"target", "set", "\"x@y\""}, Concat({Bytes{141}, String("\"x@y\"")}),
       Frame(kSuccess, String("x@y")), "Selected target 'x@y'\n"},
      {{"target", "set", "x@y"}, Concat({Bytes{141}, String("x@y")}), Frame(kSuccess),
       "Selected target ''\n"},
      {{"role", "unset"}, Concat({Bytes{138}, String("")}), Frame(kSuccess, String("")),
       "Cleared selected role\n"},
      {{"aws-role", "unset"}, Concat({Bytes{144}, String("")}), Frame(kSuccess, String("")),
       "Cleared selected AWS role\n"},
      {{"target", "unset"}, Concat({Bytes{141}, String("")}), Frame(kSuccess, String("")),
       "Cleared selected target\n"},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> payloads;
    CommandResult r = withAgent({c.reply}, c.args, nullptr, &payloads);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // One request must do; a status query before it would make this 2.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], c.request);
  }
}

}  // namespace
}  // namespace kovra::ctltest

// The daemon as a process: options, start-up, exported variables, child
// commands, socket permissions and fatal configuration errors.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/agent/daemon_harness.h"
#include "tests/support/run_command.h"

namespace kovra::agenttest {
namespace {

namespace fs = std::filesystem;

// The exact line count and the empty error output catch extra printing, and the missing socket
// folder shows that no sockets were left behind.
TEST(DaemonProcess, VersionPrintsAndDoesNothingElse) {
  TempDir dir;
  Daemon d(IsolatedDaemonOptions(dir, {"-v"}));
  EXPECT_EQ(d.Wait(), 0);
  const std::string out = d.Stdout();
  EXPECT_TRUE(out.starts_with("Kovra SSH Agent\nVersion 31.0 (")) << out;
  EXPECT_NE(out.find("\nBuild date "), std::string::npos);
  int lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 4);
  EXPECT_EQ(CountSocketFolders(dir), 0);
  EXPECT_EQ(d.Stderr(), "");
}

TEST(DaemonProcess, BadOptionsAndHelp) {
  TempDir dir;
  Daemon bad(IsolatedDaemonOptions(dir, {"-nosuch"}));
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Stderr().find("-tls-cert-data"), std::string::npos);
  // The extra arguments end the list, so -kovra has no value after it. Like an unknown option it
  // ends with status 2, while a request for help ends with 0.
  Daemon missing(IsolatedDaemonOptions(dir, {"-kovra"}));
  EXPECT_EQ(missing.Wait(), 2);
  Daemon help(IsolatedDaemonOptions(dir, {"-h"}));
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stderr().find("Kovra agent configuration file"), std::string::npos);
}

// Without flags SHELL picks the form, and an unset SHELL gives the Bourne one. Giving both flags
// prints both forms whatever SHELL says.
TEST(DaemonProcess, ShellFormsFollowShellAndFlags) {
  struct Case {
    std::vector<std::string> flags;
    const char* shell;  // nullptr: unset
    bool bourne, csh;
  } cases[] = {
      {{}, "/bin/tcsh", false, true},
      {{}, "/bin/bash", true, false},
      {{}, nullptr, true, false},
      {{"-s", "-c"}, "/bin/bash", true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    DaemonOptions o = IsolatedDaemonOptions(dir, c.flags);
    if (c.shell) {
      o.set_env["SHELL"] = c.shell;
    } else {
      o.unset_env.push_back("SHELL");
    }
    Daemon d(o);
    // Each form takes five lines, so the last case waits for (1 + 1) * 5 = 10.
    const std::string out = d.WaitForStdoutLines((c.bourne + c.csh) * 5);
    // The two search texts cannot match each other's form: one has "=" right after the name, the
    // other a blank.
    const bool has_bourne = out.find("SSH_AUTH_SOCK=") != std::string::npos;
    const bool has_csh = out.find("setenv SSH_AUTH_SOCK ") != std::string::npos;
    EXPECT_EQ(has_bourne, c.bourne) << out;
    EXPECT_EQ(has_csh, c.csh) << out;
    if (c.bourne && c.csh) {
      // When both are printed, the Bourne lines come first.
      EXPECT_LT(out.find("export"), out.find("setenv"));
    }
    for (const char* name : {"SSH_AUTH_SOCK", "SSH_AGENT_PID", "KOVRA_AUTH_SOCK", "KOVRA_AGENT_PID",
                             "KOVRA_AGENT_PROXY"}) {
      EXPECT_NE(out.find(name), std::string::npos) << name;
    }
    d.Signal(SIGTERM);
    // The wait has to precede the folder count, because the daemon removes its folder while
    // shutting down.
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(CountSocketFolders(dir), 0) << "temporary directory left behind";
  }
}

// The printed commands are evaluated by real shells: a TMPDIR with blanks,
// quotes, "$" and back quotes reaches the variables unchanged and runs
// nothing.
TEST(DaemonProcess, ShellCommandsSurviveAHostileTmpdir) {
  struct Shell {
    const char* flag;
    std::vector<std::string> argv;  // the commands follow in a file named "cmds"
  } shells[] = {
      {"-s", {"/bin/sh", "-c", "eval \"$(cat cmds)\"; /usr/bin/printenv SSH_AUTH_SOCK KOVRA_AGENT_PROXY"}},
      {"-c", {"/usr/bin/tcsh", "-f", "-c", "eval \"`cat cmds`\"; /usr/bin/printenv SSH_AUTH_SOCK KOVRA_AGENT_PROXY"}},
  };
  for (const Shell& shell : shells) {
    if (::access(shell.argv[0].c_str(), X_OK) != 0) continue;  // tcsh comes with scripts/install-deps
    SCOPED_TRACE(shell.argv[0]);
    TempDir dir;
    // The name mixes a blank, both kinds of quotes, both forms of command substitution, a
    // semicolon and the "!" of csh history. If a substitution ran, X or Y would appear in the
    // shell's working directory, which is dir.
    const std::string hostile = dir.File("a b'\"$(touch X)`touch Y`;!1");
    ASSERT_TRUE(fs::create_directory(hostile));
    DaemonOptions o = IsolatedDaemonOptions(dir, {shell.flag});
    o.set_env["TMPDIR"] = hostile;
    Daemon d(o);
    const std::string out = d.WaitForStdoutLines(5);
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // shell reads it.
    std::ofstream(dir.File("cmds")) << out;
    auto evaluated = testing::RunCommand(shell.argv, {.cwd = dir.path()});
    ASSERT_TRUE(evaluated) << evaluated.error().Message();
    EXPECT_EQ(evaluated->exit_code, 0) << out << evaluated->err;
    // printenv writes one value per line in the order asked, and the hostile name holds no
    // newline, so two getline calls separate them.
    std::istringstream lines(evaluated->out);
    std::string agent, proxy;
    std::getline(lines, agent);
    std::getline(lines, proxy);
    EXPECT_TRUE(agent.starts_with(hostile + "/kovra-agent")) << out;
    struct stat st {};
    // Looking the path up on disk shows that the evaluated value names the real socket and does
    // not merely resemble it.
    EXPECT_EQ(::stat(agent.c_str(), &st), 0) << agent;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(::stat(proxy.c_str(), &st), 0) << proxy;
    EXPECT_FALSE(fs::exists(dir.File("X")) || fs::exists(dir.File("Y"))) << "a command in TMPDIR ran";
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

TEST(DaemonProcess, ForkReturnsOnceTheSocketsAreReady) {
  TempDir dir;
  Daemon d(IsolatedDaemonOptions(dir, {"-s", "-fork"}));
  // The starting process prints the commands and ends; the daemon goes on.
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  // The starting process has already ended, so its output is complete and no wait for lines is
  // needed.
  const std::string socket = d.AgentSocket();
  // stol throws on an empty string, so a missing pid line fails the test here.
  const pid_t pid = static_cast<pid_t>(std::stol(d.ExportedValue("KOVRA_AGENT_PID")));
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0) << d.Stdout();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::stat(d.ExportedValue("KOVRA_AGENT_PROXY").c_str(), &st), 0);
  EXPECT_NE(pid, d.pid());

  // The forked daemon is not the process that d holds, so d can neither signal nor reap it. It is
  // signalled by its printed pid, and its end is seen from the folder's removal, polled for up to
  // 100 * 50 ms = 5 seconds.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 100 && CountSocketFolders(dir) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(CountSocketFolders(dir), 0) << "temporary directory left behind";

  // A start that fails ends the starting process with the daemon's status.
  TempDir bad;
  std::ofstream(bad.File("broken.json")) << "{";
  DaemonOptions o = IsolatedDaemonOptions(bad, {"-s", "-fork"});
  // Index 1 is the value of -config in the list built by IsolatedDaemonOptions.
  o.args[1] = bad.File("broken.json");
  Daemon failed(o);
  EXPECT_EQ(failed.Wait(), 1);
  // With nothing printed, a shell that evaluates the output sets no variables.
  EXPECT_EQ(failed.Stdout(), "");
  EXPECT_NE(failed.Stderr().find("Failed to read configuration file"), std::string::npos) << failed.Stderr();
}

TEST(DaemonProcess, SocketsArePrivateWhateverTheUmask) {
  TempDir dir;
  DaemonOptions o = IsolatedDaemonOptions(dir);
  // A mask of 0 takes no permission bits away, so the 0700 modes checked below have to come from
  // the daemon itself.
  o.umask = 0;
  Daemon d = Daemon::StartServing(o);
  // ExportedValue sees only what has been printed so far, so the five lines must be there first.
  d.WaitForStdoutLines(5);
  const std::string agent = d.ExportedValue("SSH_AUTH_SOCK");
  const std::string proxy = d.ExportedValue("KOVRA_AGENT_PROXY");
  ASSERT_FALSE(agent.empty());
  EXPECT_EQ(d.ExportedValue("KOVRA_AUTH_SOCK"), agent);
  // Without -fork the daemon is the started process, so the exported pid and the suffix of both
  // socket names equal d.pid().
  EXPECT_EQ(d.ExportedValue("SSH_AGENT_PID"), std::to_string(d.pid()));
  EXPECT_EQ(agent, fs::path(agent).parent_path().string() + "/agent." + std::to_string(d.pid()));
  EXPECT_EQ(proxy, fs::path(agent).parent_path().string() + "/proxy." + std::to_string(d.pid()));
  for (const auto& path : {agent, proxy}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  struct stat dst {};
  ASSERT_EQ(::stat(fs::path(agent).parent_path().c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  // SIGINT must give the same orderly end as the SIGTERM of the other tests: status 0 and the
  // folder removed.
  d.Signal(SIGINT);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(fs::exists(fs::path(agent).parent_path()));
}

TEST(DaemonProcess, GivenSocketPathsStayAfterExit) {
  TempDir dir;
  const std::string agent = dir.File("a.sock"), proxy = dir.File("p.sock");
  WriteFile(agent, "stale");  // removed by the start before it listens
  {
    Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir, {"-a", agent, "-x", proxy}));
    d.WaitForStdoutLines(5);
    EXPECT_EQ(d.AgentSocket(), agent);
    AgentClient client(agent);
    // Two hex digits per byte: 4 bytes of length, 1 of type and 4 of key count make 9, which
    // leaves no room for a key.
    EXPECT_EQ(Hex(client.Call(11)).size(), 18u);  // an identities answer of 9 bytes
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
  // Sockets at paths the caller chose outlive the daemon, unlike those in its own folder. With
  // both paths given no such folder remains.
  EXPECT_TRUE(fs::exists(agent));
  EXPECT_TRUE(fs::exists(proxy));
  EXPECT_EQ(CountSocketFolders(dir), 0);

  // Only -a given: the directory holds just the proxy socket.
  Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir, {"-a", agent}));
  d.WaitForStdoutLines(5);
  const fs::path proxy_path = d.ExportedValue("KOVRA_AGENT_PROXY");
  EXPECT_EQ(proxy_path.filename().string(), "proxy." + std::to_string(d.pid()));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(proxy_path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_FALSE(fs::exists(proxy_path.parent_path()));
}

TEST(DaemonProcess, ChildCommandGetsVariablesAndStatus) {
  TempDir dir;
  const std::string dump = dir.File("env");
  DaemonOptions o = IsolatedDaemonOptions(dir, {"--", "/bin/sh", "-c", "env > " + dump + "; exit 0"});
  // A value is planted in the daemon's own environment to prove that the child gets the new socket
  // and not the inherited one.
  o.set_env["SSH_AUTH_SOCK"] = "/inherited/should/be/replaced";
  Daemon d(o);
  // No signal is sent: the daemon ends by itself once its child command has finished.
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Stdout(), "") << "no shell commands in child mode";
  const std::string env = ReadFile(dump);
  EXPECT_EQ(env.find("/inherited/should/be/replaced"), std::string::npos);
  for (const char* name : {"SSH_AUTH_SOCK=", "SSH_AGENT_PID=", "KOVRA_AUTH_SOCK=", "KOVRA_AGENT_PID=",
                           "KOVRA_AGENT_PROXY="}) {
    // The leading newline ties the name to the start of a line, so the tail of a longer name does
    // not match.
    EXPECT_NE(env.find(std::string("\n") + name), std::string::npos) << name;
  }
  EXPECT_EQ(CountSocketFolders(dir), 0);

  struct Case {
    std::string script;
    int status;
  } cases[] = {{"exit 3", 1}, {"kill -TERM $$", 1}, {"true", 0}};
  for (const auto& c : cases) {
    // Here the command follows the options without "--", so both spellings are covered.
    Daemon child(IsolatedDaemonOptions(dir, {"/bin/sh", "-c", c.script}));
    EXPECT_EQ(child.Wait(), c.status) << c.script;
    EXPECT_EQ(CountSocketFolders(dir), 0) << c.script;
  }
}

TEST(DaemonProcess, ChildCommandThatCannotStart) {
  TempDir dir;
  Daemon d(IsolatedDaemonOptions(dir, {"/nonexistent/program"}));
  EXPECT_EQ(d.Wait(), 1);
  // Status 1 alone would look like a command that ran and failed, so the message is checked as
  // well.
  EXPECT_TRUE(d.Stderr().starts_with("Internal error, aborting: ")) << d.Stderr();
  EXPECT_EQ(CountSocketFolders(dir), 0);
}

TEST(DaemonProcess, ConfigurationFiles) {
  TempDir dir;
  {  // broken JSON is fatal
    // The array and the object are left unclosed, which makes the text invalid JSON.
    WriteFile(dir.File("broken.json"), "{\"trusted_servers\": [");
    DaemonOptions o = IsolatedDaemonOptions(dir);
    o.args[1] = dir.File("broken.json");
    Daemon d(o);
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_TRUE(d.Stderr().starts_with("Failed to read configuration file: ")) << d.Stderr();
    EXPECT_EQ(CountSocketFolders(dir), 0);
  }
  {  // a certificate that does not decode is fatal
    WriteFile(dir.File("badcert.json"),
              R"({"trusted_servers": [{"url": "https://127.0.0.1:1", "tls_cert": "not pem"}]})");
    DaemonOptions o = IsolatedDaemonOptions(dir);
    o.args[1] = dir.File("badcert.json");
    Daemon d(o);
    EXPECT_EQ(d.Wait(), 1);
    // The whole error output is compared, so any additional line fails the test.
    EXPECT_EQ(d.Stderr(), "Failed to decode trusted Kovra server 'https://127.0.0.1:1' certificate: "
                          "Invalid pem data\n");
  }
  {  // a missing file is not an error; nothing is logged without -d
    // The default path, missing.json, is not created in dir, so this start runs without a
    // configuration file.
    Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir));
    d.WaitForStdoutLines(5);
    EXPECT_FALSE(d.AgentSocket().empty());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(d.Stderr(), "");
  }
}

// The server URL the status request reports.
std::string statusServer(const std::string& socket) {
  AgentClient client(socket);
  ReplyReader r(client.Call(142));
  // A failed read gives type 0, so it also ends in the fixed text, which matches no expected URL
  // and shows up in the failure message.
  return r.type == 143 ? r.String() : "(no status)";
}

// The server comes from the option when one is given, listed or not, and otherwise from the first
// entry of the file. The cases also cover both "-kovra URL" and "-kovra=URL".
TEST(DaemonProcess, TrustedServerChoice) {
  TempDir dir;
  WriteFile(dir.File("two.json"),
            R"({"trusted_servers": [{"url": "https://127.0.0.1:7"}, {"url": "https://127.0.0.1:8"}]})");
  struct Case {
    std::vector<std::string> kovra;
    std::string server;
  } cases[] = {
      {{}, "https://127.0.0.1:7"},                                      // the first one
      {{"-kovra", "https://127.0.0.1:8"}, "https://127.0.0.1:8"},        // an exact match
      {{"-kovra=https://127.0.0.1:9"}, "https://127.0.0.1:9"},           // no match: the option
  };
  for (const auto& c : cases) {
    DaemonOptions o = IsolatedDaemonOptions(dir, c.kovra);
    // The path is replaced before StartServing puts -s in front and shifts the indexes.
    o.args[1] = dir.File("two.json");
    Daemon d = Daemon::StartServing(o);
    d.WaitForStdoutLines(5);
    // The daemon is not asked to end; its destructor kills it on each turn, and dir later takes
    // any leftover socket folder with it.
    EXPECT_EQ(statusServer(d.AgentSocket()), c.server);
  }
}

TEST(DaemonProcess, DebugModeTracesWithDatePrefix) {
  TempDir dir;
  Daemon d = Daemon::StartServing(IsolatedDaemonOptions(dir, {"-d"}));
  d.WaitForStdoutLines(5);
  {
    AgentClient client(d.AgentSocket());
    client.Call(11);
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  const std::string err = d.Stderr();
  // The blank at the start of each search text is the one that closes the date prefix, so the
  // message has to follow it directly.
  EXPECT_NE(err.find(" Kovra SSH Agent started\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" <SSH2_AGENTC_REQUEST_IDENTITIES\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" >SSH2_AGENT_IDENTITIES_ANSWER\n"), std::string::npos) << err;
  // Every line starts with "YYYY/MM/DD HH:MM:SS ".
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '*' || line[0] == ' ') continue;  // the login notice box
    // The prefix has 10 characters of date, a blank, 8 of time and a blank, 20 in all. Counting
    // from 0, the first slash is at 4 and the first colon at 13. The length is asserted first
    // because the indexing below relies on it.
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[4], '/') << line;
    EXPECT_EQ(line[13], ':') << line;
  }
}

}  // namespace
}  // namespace kovra::agenttest

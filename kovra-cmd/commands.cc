/*
 * Parses the command line and runs connect, probe or logout. Each handler reads the configuration
 * first and returns a Status, which Main turns into a line on standard error and exit code 1.
 * Connect registers the user's public key through a server session, then relays the standard
 * streams to the target by way of the bastion. Probe may write back a changed configuration, and
 * logout ends the stored session.
 */
#include "kovra-cmd/commands.h"

#include <cstdio>
#include <optional>
#include <vector>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "kovra-cmd/authentication/authorized_key.h"
#include "kovra-cmd/authentication/session.h"
#include "kovra-cmd/forward/forward.h"
#include "kovra-cmd/platform.h"
#include "kovra-cmd/probe/probe.h"
#include "utils/cmdline/flag_set.h"
#include "utils/hostport/hostport.h"
#include "utils/logging/std_log.h"
#include "version/version.h"

namespace kovra::cmd {
namespace {

constexpr const char* kProgramTitle = "Kovra Cmd";

struct Options {
  bool version = false;
  bool debug = false;
  std::string command;
  std::string kovra;
  std::string browser;
  std::string proxyHost;
  int64_t proxyPort = 1080;
  std::string config;
  std::string token;
  bool noToken = false;
  std::string pub;
  std::vector<std::string> args;
};

// One line of standard input, without its line feed; an error at its end.
Result<std::string> readInputLine() {
  // Reads one byte at a time so that nothing after the line feed is consumed. A last line without
  // a line feed is dropped and reported as "EOF"; a carriage return stays in the line.
  std::string line;
  for (;;) {
    char c = 0;
    auto n = platform::ReadStandardInput(std::span<char>(&c, 1));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("EOF");
    if (c == '\n') return line;
    line += c;
  }
}

// The key is read before the session is made, so a missing or bad key file fails without opening a
// browser. The session goes to the caller's pointer before the key is registered, and the caller
// owns it even if that step fails.
Status setupKey(const std::string& url, const std::string& browser, const agentutil::Configuration& config,
                const std::string& token_path, const std::string& public_key_path,
                std::unique_ptr<Session>& session) {
  if (public_key_path.empty()) return Fail("public key file missing");
  auto key = ReadPublicKey(public_key_path);
  if (!key) return std::unexpected(key.error());
  auto made = NewSession(url, browser, token_path, config);
  if (!made) return std::unexpected(made.error());
  session = *std::move(made);
  return SetupAuthorizedKey(session->HttpsClient(), session->AuthClient(), **key, public_key_path);
}

// Expects at least two entries in args, host and port, which Main has checked.
Status doConnect(const Options& o, const std::string& url) {
  auto config = ReadConfig(o.config);
  if (!config) return std::unexpected(config.error());
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail("invalid Kovra server URL", Error::New(parsed.error().message()));
  // The session (and its token refresher) lives as long as the relay.
  std::unique_ptr<Session> session;
  if (auto st = setupKey(url, o.browser, *config, o.token, o.pub, session); !st) return st;
  std::string bastion_host = o.proxyHost;
  if (bastion_host.empty()) bastion_host = hostport::Parse(parsed->encoded_host_and_port()).host;
  const std::string bastion = hostport::Join(bastion_host, std::to_string(o.proxyPort));
  const std::string target = hostport::Join(o.args[0], o.args[1]);
  return Forward(StandardStreams(), "tcp", target, "connect", "tcp", bastion);
}

Status doProbe(const Options& o, const std::string& url) {
  auto config = ReadConfig(o.config);
  if (!config) return std::unexpected(config.error());
  auto updated = ProbeServer(url, *config, readInputLine);
  if (!updated) return std::unexpected(updated.error());
  // An empty optional means that the probe changed nothing, and the file is not touched.
  if (*updated) {
    if (auto st = agentutil::WriteConfig(o.config, **updated); !st) return st;
  }
  return {};
}

// Without a URL the first trusted server is taken. With none configured the URL stays empty, and
// validation answers "Kovra base URL missing".
Status doLogout(const Options& o) {
  auto config = ReadConfig(o.config);
  if (!config) return std::unexpected(config.error());
  std::string url = o.kovra;
  if (url.empty() && !config->TrustedServers.empty()) url = config->TrustedServers.front().URL;
  auto valid = ValidateKovraURL(url);
  if (!valid) return std::unexpected(valid.error());
  return LogoutSession(*valid, o.token, *config);
}

}  // namespace

// The parser also accepts relative references, so the scheme check is what refuses input such as
// "kovra.example", whose scheme is empty.
Result<std::string> ValidateKovraURL(const std::string& url) {
  if (url.empty()) return Fail("Kovra base URL missing");
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail("invalid Kovra server URL", Error::New(parsed.error().message()));
  if (parsed->scheme() != "https") return Fail("unsupported protocol scheme in Kovra server URL");
  return std::string(parsed->buffer());
}

// A missing file gives an empty configuration, so probe can run before one exists; connect then
// fails later for lack of a trusted server. Other read errors are both logged and returned.
Result<agentutil::Configuration> ReadConfig(const std::string& path) {
  auto config = agentutil::ReadConfig(path);
  if (config) return config;
  if (agentutil::IsNotExist(config.error())) return agentutil::Configuration{};
  stdlog::Printf("Failed to read configuration file: {}\n", config.error().Message());
  return Fail("Failed to read configuration file", config.error());
}

int Main(int argc, char** argv) {
  const std::string program = cmdline::ProgramName(argc > 0 ? argv[0] : "kovra-cmd");
  const std::string home = platform::HomeDirectory();
  // With no home directory the defaults become empty strings rather than paths relative to the
  // working directory.
  const auto home_path = [&](std::string_view dir, std::string_view file) {
    return home.empty() ? std::string() : platform::JoinPath({home, dir, file});
  };

  Options o;
  cmdline::FlagSet flags(program);
  flags.Bool(&o.version, "v", false, "Output version information and exit");
  flags.Bool(&o.debug, "d", false, "Debug mode.");
  flags.String(&o.command, "command", "connect", "Command: connect, probe, logout");
  flags.String(&o.kovra, "kovra", "", "Kovra base URL");
  flags.String(&o.browser, "browser", "", "Command for launching browser");
  flags.String(&o.proxyHost, "proxy-host", "", "Kovra proxy hostname");
  flags.Int(&o.proxyPort, "proxy-port", 1080, "Kovra proxy port");
  flags.String(&o.config, "config", home_path(".kovra", "agent.json"), "Kovra agent configuration file");
  flags.String(&o.token, "token", home_path(".kovra", "token.json"), "Token storage file");
  flags.Bool(&o.noToken, "no-token", false, "Do not persist refresh token to file");
  flags.String(&o.pub, "pub", home_path(".ssh", "id_kovra.pub"), "SSH public key file");
  const cmdline::ParseOutcome outcome = flags.Parse(argc, argv);
  // A value here means that parsing has already settled the exit code, and no command runs.
  if (auto status = cmdline::ReportParseOutcome(outcome, flags.Usage())) return *status;
  o.args = flags.Args();
  // The empty path is what switches persistence off further down. It also overrides an explicit
  // -token, and makes logout fail with "No token file specified".
  if (o.noToken) o.token.clear();

  if (o.version) {
    fmt::print("{}\nVersion {} ({})\nBuild date {}\n", kProgramTitle, version::Version(), version::BuildRevision(),
               version::BuildDate());
    fmt::print("Copyright (c) Kovra. All rights reserved.\n");
    std::fflush(stdout);
    return 0;
  }
  // Done before the first log line, so nothing is logged without -d.
  if (!o.debug) stdlog::Discard();
  stdlog::Printf("{} started\n", kProgramTitle);
  platform::InstallProcessHandlers();

  // Flushes standard output first, so that the error follows whatever was printed before it.
  const auto failed = [&](const Error& err) {
    std::fflush(stdout);
    fmt::print(stderr, "{}: {}\n", program, err.Message());
    std::fflush(stderr);
    return 1;
  };

  if (o.command == "connect") {
    auto url = ValidateKovraURL(o.kovra);
    if (!url) return failed(url.error());
    // Checked before doConnect, which indexes the first two arguments; further ones are ignored.
    if (o.args.size() < 2) {
      fmt::print(stderr, "{}: target host and port missing\n", program);
      return 1;
    }
    if (auto st = doConnect(o, *url); !st) return failed(st.error());
    return 0;
  }
  if (o.command == "probe") {
    auto url = ValidateKovraURL(o.kovra);
    if (!url) return failed(url.error());
    if (auto st = doProbe(o, *url); !st) return failed(st.error());
    return 0;
  }
  if (o.command == "logout") {
    if (auto st = doLogout(o); !st) return failed(st.error());
    fmt::print("Logged out\n");
    std::fflush(stdout);
    return 0;
  }
  fmt::print(stderr, "{}: Unknown command '{}'\n", program, o.command);
  return 1;
}

}  // namespace kovra::cmd

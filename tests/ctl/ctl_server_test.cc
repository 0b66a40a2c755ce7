// The server commands against the real test server's two HTTPS listeners:
// probing, the pinning dialogue, re-probing, a changed certificate, select
// and remove, with the configuration file checked after each run and the
// reload request checked at a stand-in agent.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/ctl/fake_agent.h"
#include "tests/support/run_command.h"
#include "tests/support/test_server.h"

namespace kovra::ctltest {
namespace {

using testing::CommandOptions;
using testing::CommandResult;

// A missing or unreadable file gives an empty string rather than an error; storedServers() depends
// on that to recognise that no configuration was written.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the text
// is complete before the next command runs. The directory must already exist.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The Base64 body of the first PEM block, without line ends.
std::string pemBody(const std::string& pem) {
  std::istringstream in(pem);
  std::string body;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-----BEGIN")) {
      inside = true;
    } else if (line.starts_with("-----END")) {
      // Stops at the first END line, so later certificates in a chain are ignored. Comparing
      // bodies makes two PEM texts equal even when their lines are wrapped differently.
      break;
    } else if (inside) {
      body += line;
    }
  }
  return body;
}

// "XX XX ... " as openssl computes the fingerprint of the certificate file.
std::string opensslFingerprint(const std::string& cert_path, const std::string& digest) {
  auto r = testing::RunCommand({"openssl", "x509", "-noout", "-fingerprint", "-" + digest, "-in",
                                cert_path});
  EXPECT_TRUE(r.has_value() && r->exit_code == 0);
  std::string line = r.value_or(CommandResult{}).out;
  // Keeps what follows the label: a line ending in "=AB:CD" and a newline becomes "AB CD " on
  // return. Without a '=', npos + 1 wraps to 0 and the whole line is kept.
  std::string hex = line.substr(line.find('=') + 1);
  std::string out;
  for (char c : hex) {
    if (c == ':') {
      out += ' ';
    } else if (c != '\n') {
      out += c;
    }
  }
  // The tool's output has a space after each byte, the last one included, so the expected text
  // needs the trailing one too.
  return out + " ";
}

// Each test starts its own server and works on paths below that server's temporary directory.
// ctl() performs one complete run and leaves the agent's record in requests_; expectReload() and
// storedServers() then judge the outcome. Since every run overwrites requests_, expectReload() has
// to be called before the next ctl().
class CtlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::TestServer::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // server_.
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
    // Only the path is set here. The file stays absent until writeServers() or the tool creates
    // it, and some tests rely on that.
    config_ = server_->TempDir() + "/kovra/agent.json";
    socket_ = server_->TempDir() + "/agent.sock";
  }

  std::string main() const { return server_->BaseUrl(); }
  std::string untrustedUrl() const { return server_->UntrustedUrl(); }

  // One run against a stand-in agent that reports `agent_server` as its
  // server and our configuration file, then accepts a reload.
  CommandResult ctl(std::vector<std::string> args, const std::string& input = "",
                    bool trust_main = true, std::string agent_server = "") {
    // The fields are positional: the tool finds the current server in the first string and the
    // configuration path in the ninth, so the empty ones between must stay.
    std::vector<std::string> status = {agent_server, "", "31.0", "logged out", "", "", "", "",
                                       config_};
    Bytes payload;
    for (const std::string& s : status) payload = Concat({payload, String(s)});
    // Built before the command starts, because the constructor is already listening when it
    // returns. The first reply answers the status request and the second the reload; a run that
    // sends no reload leaves the second unused.
    FakeAgent agent(socket_, {Frame(143, payload), Frame(6, String(""))});
    CommandOptions options;
    options.stdin_data = input;
    options.env = {"SSH_AUTH_SOCK=" + socket_};
    // The trusted listener's CA stands in for the system's roots.
    if (trust_main) {
      options.env.push_back("SSL_CERT_FILE=" + server_->CaPemPath());
    } else {
      // An empty CA file leaves no trusted roots, so even the main listener's certificate fails to
      // verify.
      options.env.push_back("SSL_CERT_FILE=/dev/null");
    }
    options.timeout = std::chrono::seconds(30);
    args.insert(args.begin(), KOVRA_CTL_PATH);
    auto result = testing::RunCommand(args, options);
    EXPECT_TRUE(result.has_value());
    // Copied while the agent still exists, as it is destroyed on return. The fake records a
    // request before replying, so a request the tool has had an answer to is already in the list.
    requests_ = agent.Requests();
    // EXPECT_TRUE above does not stop the test, so a command that could not run yields an empty
    // result for the caller's own checks.
    return result.value_or(CommandResult{});
  }

  // Returns JSON null when the file is missing or empty, otherwise the "trusted_servers" value.
  // Text that is not JSON makes parse() throw, so use readText() for a broken file.
  nlohmann::json storedServers() {
    const std::string text = readText(config_);
    if (text.empty()) return nullptr;
    return nlohmann::json::parse(text)["trusted_servers"];
  }

  // Overwrites the configuration with exactly these servers, so a test can call it repeatedly to
  // start a new case. The directory is made first because an output stream does not create one.
  void writeServers(const nlohmann::json& servers) {
    testing::RunCommand({"mkdir", "-p", server_->TempDir() + "/kovra"});
    writeText(config_, nlohmann::json{{"id", ""}, {"secret", ""}, {"trusted_servers", servers}}.dump());
  }

  // The stand-in agent saw the status request and, when `reloaded`, a reload
  // of our file.
  void expectReload(bool reloaded) {
    // Must be an ASSERT, since the lines below index requests_. It leaves only this helper, so the
    // calling test continues after a failure.
    ASSERT_EQ(requests_.size(), reloaded ? 2u : 1u);
    // Recorded requests lack the length prefix, so a message without a payload is just its type
    // byte.
    EXPECT_EQ(requests_[0], Bytes{142});
    if (reloaded) {
      // The reload carries the configuration path as a length-prefixed string after the type byte.
      EXPECT_EQ(requests_[1], Concat({Bytes{192}, String(config_)}));
    }
  }

  std::unique_ptr<testing::TestServer> server_;
  std::string config_;
  std::string socket_;
  std::vector<Bytes> requests_;
};

constexpr char kQuestion[] = "Would you like to add this server to trusted servers? Y/N: ";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character per match, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The two probes share one configuration, so the second also shows that a new server goes ahead of
// those already stored.
TEST_F(CtlServerTest, ProbeAsksAndPinsOnlyOnYes) {
  // A server whose certificate chains to a trusted root: stored without a
  // certificate, first in the list; "y" is accepted, the trailing "/" dropped.
  writeServers({{{"url", "https://other.test"}}});
  // Both slashes must go, as the stored URL is compared with main(). "maybe" is no valid answer,
  // so the question appears a second time, hence the count of 2.
  CommandResult trusted = ctl({"server", "probe", main() + "//"}, "maybe\ny\n");
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_NE(trusted.out.find("rawCerts, "), std::string::npos) << trusted.out;
  EXPECT_NE(trusted.out.find("Kovra server '" + main() + "' uses trusted TLS certificate\n"),
            std::string::npos)
      << trusted.out;
  EXPECT_EQ(count(trusted.out, kQuestion), 2u) << trusted.out;
  EXPECT_EQ(storedServers(), (nlohmann::json{{{"url", main()}}, {{"url", "https://other.test"}}}));
  expectReload(true);

  // An unknown CA: the certificate is shown and, after "yes" (refused) and
  // "Y", pinned as PEM.
  CommandResult untrusted = ctl({"server", "probe", untrustedUrl()}, " yes \nY\n");
  EXPECT_EQ(untrusted.exit_code, 0) << untrusted.err;
  const std::string out = untrusted.out;
  EXPECT_NE(out.find("Kovra server '" + untrustedUrl() + "' certificate is untrusted\n"
                     "Server TLS certificate:\n"
                     "  Issuer\tO=Kovra Test, CN=Kovra Untrusted Test CA\n"
                     "  Subject\t"),
            std::string::npos)
      << out;
  // Serial and dates are checked by their shape only; the fingerprints below are compared with
  // values that openssl computes from the same certificate.
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\n  Serial\t[0-9]+\n  Not Before\t\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                      "\\+0000 UTC\n  Not After\t[-0-9: ]+\\+0000 UTC\n  Fingerprints\n")))
      << out;
  const std::string cert = server_->UntrustedCertPemPath();
  EXPECT_NE(out.find("    SHA1    \t" + opensslFingerprint(cert, "sha1") + "\n"
                     "    SHA256  \t" + opensslFingerprint(cert, "sha256") + "\n\n" + kQuestion),
            std::string::npos)
      << out;
  EXPECT_EQ(count(out, kQuestion), 2u);
  nlohmann::json servers = storedServers();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0]["url"], untrustedUrl());
  EXPECT_EQ(pemBody(servers[0]["tls_cert"]), pemBody(readText(cert)));
  EXPECT_EQ(servers[1]["url"], main());
  expectReload(true);
}

// Covers a plain no, a no with a leading space, no input at all, and an unknown answer followed by
// end of input. Each run must succeed, write no file and still request a reload. As nothing is
// written, the runs do not affect each other.
TEST_F(CtlServerTest, DecliningOrEndOfInputChangesNothingButReloads) {
  for (const char* input : {"N\n", " n\n", "", "what\n"}) {
    CommandResult r = ctl({"server", "probe", untrustedUrl()}, input);
    EXPECT_EQ(r.exit_code, 0) << input << r.err;
    EXPECT_TRUE(r.out.find(kQuestion) != std::string::npos);
    EXPECT_EQ(storedServers(), nullptr) << input;  // no file was written
    expectReload(true);
  }
}

// Three cases, each starting from its own writeServers() call: a matching pin, a pin that differs,
// and an entry with no pin.
TEST_F(CtlServerTest, ReprobeAndChangedCertificate) {
  const std::string untrusted_pem = readText(server_->UntrustedCertPemPath());
  // The same pinned certificate: marked as trusted and moved to the front.
  writeServers({{{"url", main()}}, {{"url", untrustedUrl()}, {"tls_cert", untrusted_pem}}});
  // No input is supplied, so the run can only succeed if a matching pin needs no answer. The
  // trailing "/" must not keep the URL from matching the stored entry.
  CommandResult same = ctl({"server", "probe", untrustedUrl() + "/"});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_NE(same.out.find("Kovra server '" + untrustedUrl() +
                          "' TLS certificate has been marked as trusted\n"),
            std::string::npos);
  EXPECT_EQ(same.out.find(kQuestion), std::string::npos);
  EXPECT_EQ(storedServers()[0]["url"], untrustedUrl());
  EXPECT_EQ(storedServers()[1]["url"], main());
  expectReload(true);

  // The main listener now shows a certificate other than the pinned one.
  writeServers({{{"url", main()}, {"tls_cert", untrusted_pem}}});
  const std::string before = readText(config_);
  // Without trusted roots the certificate can be accepted only through the pin, which differs. The
  // "Y" on standard input must have no effect: a mismatch aborts without asking.
  CommandResult changed = ctl({"server", "probe", main()}, "Y\n", /*trust_main=*/false);
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_EQ(changed.err, "Kovra server '" + main() +
                             "' TLS certificate does not match trusted certificate\nAborting\n");
  const size_t server_at = changed.out.find("Server TLS certificate:\n  Issuer\tO=Kovra Test, CN=Kovra Test CA\n");
  const size_t trusted_at = changed.out.find(
      "\nTrusted certificate:\n  Issuer\tO=Kovra Test, CN=Kovra Untrusted Test CA\n");
  EXPECT_NE(server_at, std::string::npos) << changed.out;
  EXPECT_NE(trusted_at, std::string::npos) << changed.out;
  EXPECT_LT(server_at, trusted_at);
  EXPECT_EQ(changed.out.find(kQuestion), std::string::npos);
  // Compares the whole text, so even a rewrite with the same servers in another layout would be
  // noticed.
  EXPECT_EQ(readText(config_), before);
  expectReload(false);

  // Stored without a certificate, now presenting one from an unknown CA.
  writeServers({{{"url", untrustedUrl()}}});
  // A known server without a pin is treated like a mismatch, not like a new server: the run aborts
  // and shows "no certificate" where the pinned one would be.
  CommandResult unpinned = ctl({"server", "probe", untrustedUrl()});
  EXPECT_EQ(unpinned.exit_code, 1);
  EXPECT_TRUE(unpinned.out.ends_with("Trusted certificate:\n  no certificate\n")) << unpinned.out;
  EXPECT_TRUE(unpinned.err.ends_with("\nAborting\n"));
}

// The steps build on each other: set reorders the list written before it, remove works on that
// result, and the unknown-URL checks use what remains.
TEST_F(CtlServerTest, ListSetRemove) {
  // With no subcommand the servers are listed, and a configuration file that does not exist counts
  // as an empty list.
  CommandResult empty = ctl({"server"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "No trusted Kovra servers\n");
  expectReload(false);

  writeServers({{{"url", "https://a.test"}}, {{"url", "https://b.test"}}, {{"url", "https://c.test"}}});
  // The agent reports b.test as its server, so that entry gets the star and the colour even though
  // it is not first. The extra argument has no effect.
  CommandResult list = ctl({"server", "list", "ignored"}, "", true, "https://b.test");
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "Trusted Kovra servers:\n  https://a.test\n* \33[1;32mhttps://b.test\33[0m\n  https://c.test\n");

  CommandResult set = ctl({"server", "set", "https://c.test"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Selected server 'https://c.test'\n");
  // The selected server moves to the front and the others keep their order: a, b, c becomes c, a,
  // b.
  EXPECT_EQ(storedServers(), (nlohmann::json{{{"url", "https://c.test"}}, {{"url", "https://a.test"}},
                                       {{"url", "https://b.test"}}}));
  expectReload(true);

  CommandResult remove = ctl({"server", "remove", "https://a.test"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(remove.out, "Removed server 'https://a.test'\n");
  EXPECT_EQ(storedServers(), (nlohmann::json{{{"url", "https://c.test"}}, {{"url", "https://b.test"}}}));
  expectReload(true);

  for (const char* sub : {"set", "remove"}) {
    CommandResult unknown = ctl({"server", sub, "https://b.test/"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "Unknown Kovra server 'https://b.test/'\n");
    expectReload(false);
  }

  writeText(config_, "{not json");
  CommandResult broken = ctl({"server", "set", "https://b.test"});
  EXPECT_EQ(broken.exit_code, 1);
  // Only the start is compared, because the rest of the message gives the cause of the failure.
  EXPECT_TRUE(broken.err.starts_with("Failed to read configuration file '" + config_ + "': "))
      << broken.err;
  expectReload(false);
}

// Tries a port that the test server reports as plain TCP and port 1 on loopback. Both must end in
// the same message, with no file written and no reload requested.
TEST_F(CtlServerTest, UnreachableServers) {
  const std::string tcp = "https://127.0.0.1:" + std::to_string(server_->PlainTcpPort());
  for (const std::string& url : {tcp, std::string("https://127.0.0.1:1")}) {
    CommandResult r = ctl({"server", "probe", url});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Failed to probe Kovra server '" + url + "' certificate\n");
    EXPECT_EQ(storedServers(), nullptr);
    expectReload(false);
  }
}

}  // namespace
}  // namespace kovra::ctltest

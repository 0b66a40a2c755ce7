/*
 * Manages the trusted servers kept in the agent's configuration file. ServerCommand asks the agent
 * for its status, takes the file path from it and hands over to one operation; apart from listing,
 * a successful operation is followed by a reload request to the agent. Each operation reads the
 * file afresh, and those that change the list write the whole configuration back. Order in the
 * list carries meaning: selecting, adding or confirming a server puts it at the front.
 */
#include "kovra-agent-ctl/servers.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "crypto/pem.h"
#include "encoding/hex.h"
#include "kovra-agent-ctl/agent_commands.h"
#include "kovra-agent-ctl/terminal.h"
#include "kovra-agent-util/config.h"
#include "kovra-agent-util/server_probe.h"
#include "secsh/x509_certificate.h"

namespace kovra::ctl {
namespace {

using agentutil::Configuration;
using agentutil::TrustedServerConfiguration;

// A validity bound as the certificate summaries show it, always in UTC:
// "2023-09-03 22:23:04 +0000 UTC".
std::string formatTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the local struct with UTC fields, which is why the zone can stand as fixed text
  // in the format below.
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S +0000 UTC", &utc);
  return text;
}

// The configuration at `path`; a file that does not exist reads as empty.
Result<Configuration> readOrEmpty(const std::string& path) {
  auto config = agentutil::ReadConfig(path);
  if (config) return config;
  // Only a missing file counts as empty. Other read errors stop the command, since a later write
  // would otherwise replace a file that could not be read.
  if (agentutil::IsNotExist(config.error())) return Configuration{};
  return Fail(fmt::format("Failed to read configuration file '{}'", path), config.error());
}

Status write(const std::string& path, const Configuration& config) {
  if (auto st = agentutil::WriteConfig(path, config); !st) {
    return Fail(fmt::format("Failed to write configuration file '{}'", path), st.error());
  }
  return {};
}

// Compares URLs exactly, letter case and trailing slashes included. The iterator points into
// config and holds only until its server list changes; end() means not found.
std::vector<TrustedServerConfiguration>::iterator findServer(Configuration& config,
                                                             const std::string& url) {
  return std::find_if(config.TrustedServers.begin(), config.TrustedServers.end(),
                      [&](const TrustedServerConfiguration& s) { return s.URL == url; });
}

Error unknownServer(const std::string& url) {
  return Error::New(fmt::format("Unknown Kovra server '{}'", url));
}

}  // namespace

std::map<std::string, std::string> ComputeCertificateFingerPrint(const crypto::Certificate& cert) {
  const auto hex = [](const std::vector<uint8_t>& digest) {
    // The bytes 0A FF become "0A FF ", with the blank after the last byte kept.
    std::string out;
    for (uint8_t b : digest) out += fmt::format("{:02X} ", b);
    return out;
  };
  return {{"SHA1", hex(cert.Sha1Fingerprint())}, {"SHA256", hex(cert.Sha256Fingerprint())}};
}

std::string ShowCertificateInfo(const std::optional<crypto::Certificate>& cert) {
  // Without a certificate the text has no line end, unlike the full summary; callers here add
  // their own newline.
  if (!cert) return "  no certificate";
  std::string serial = cert->SerialNumberDecimal();
  if (serial.empty()) serial = "<nil>";
  auto prints = ComputeCertificateFingerPrint(*cert);
  std::string out;
  out += fmt::format("  Issuer\t{}\n", secsh::PKIXNameToString(", ", "\\", cert->Issuer()));
  out += fmt::format("  Subject\t{}\n", secsh::PKIXNameToString(", ", "\\", cert->Subject()));
  out += fmt::format("  Serial\t{}\n", serial);
  out += fmt::format("  Not Before\t{}\n", formatTime(cert->NotBefore()));
  out += fmt::format("  Not After\t{}\n", formatTime(cert->NotAfter()));
  out += "  Fingerprints\n";
  out += fmt::format("    {:<8}\t{}\n", "SHA1", prints["SHA1"]);
  out += fmt::format("    {:<8}\t{}\n", "SHA256", prints["SHA256"]);
  return out;
}

Status ListServers(const std::string& path, const AgentStatus& status) {
  auto config = readOrEmpty(path);
  if (!config) return std::unexpected(config.error());
  if (config->TrustedServers.empty()) {
    fmt::print("No trusted Kovra servers\n");
    return {};
  }
  fmt::print("Trusted Kovra servers:\n");
  for (const TrustedServerConfiguration& server : config->TrustedServers) {
    // The server named in the agent's status gets a star and bold green; the others are indented
    // by two blanks so that the URLs line up.
    if (server.URL == status.Server) {
      fmt::print("* \33[1;32m{}\33[0m\n", server.URL);
    } else {
      fmt::print("  {}\n", server.URL);
    }
  }
  return {};
}

Status SelectServer(const std::string& path, const std::string& url) {
  auto config = readOrEmpty(path);
  if (!config) return std::unexpected(config.error());
  auto it = findServer(*config, url);
  if (it == config->TrustedServers.end()) return std::unexpected(unknownServer(url));
  // Moves the chosen entry to the front and shifts those before it by one, keeping their order: A,
  // B, C with C selected becomes C, A, B. Selecting the first entry changes nothing.
  std::rotate(config->TrustedServers.begin(), it, it + 1);
  return write(path, *config);
}

Status RemoveServer(const std::string& path, const std::string& url) {
  auto config = readOrEmpty(path);
  if (!config) return std::unexpected(config.error());
  auto it = findServer(*config, url);
  if (it == config->TrustedServers.end()) return std::unexpected(unknownServer(url));
  config->TrustedServers.erase(it);
  return write(path, *config);
}

// Inserts without looking for an entry with the same URL; ProbeServer does that search before it
// calls here. An empty pem records a server for which no certificate was pinned.
Status AddServer(const std::string& path, const std::string& url, const std::string& pem) {
  auto config = readOrEmpty(path);
  if (!config) return std::unexpected(config.error());
  TrustedServerConfiguration server;
  server.URL = url;
  server.TlsCert = pem;
  config->TrustedServers.insert(config->TrustedServers.begin(), std::move(server));
  return write(path, *config);
}

Status ProbeServer(const std::string& path, const std::string& given_url,
                   const LineSource& answers) {
  auto config = readOrEmpty(path);
  if (!config) return std::unexpected(config.error());
  std::string url = given_url;
  while (url.ends_with('/')) url.pop_back();

  // The result has two layers: an error when the probe failed, otherwise an optional certificate.
  // An empty optional is a success, reported further down as a server with a trusted certificate.
  auto probed = agentutil::ProbeServerCertificate(url);
  if (!probed) return std::unexpected(probed.error());

  auto known = findServer(*config, url);
  if (known != config->TrustedServers.end()) {
    std::optional<crypto::Certificate> stored;
    // An empty stored text leaves `stored` unset, meaning nothing was pinned. A text that does not
    // decode ends the command instead, so a damaged pin is never taken for a missing one.
    if (!known->TlsCert.empty()) {
      auto cert = agentutil::DecodePEMCertificate(known->TlsCert);
      if (!cert) {
        return Fail(fmt::format("Failed to decode stored Kovra server '{}' TLS certificate",
                                known->URL));
      }
      stored = *std::move(cert);
    }
    // With both certificates present their DER bytes must be equal; with both absent the server
    // also matches. One present and the other absent is a mismatch, so a pinned server that now
    // probes without a certificate is refused.
    const bool same = *probed && stored ? (*probed)->Der() == stored->Der() : !*probed && !stored;
    if (same) {
      fmt::print("Kovra server '{}' TLS certificate has been marked as trusted\n", url);
      std::rotate(config->TrustedServers.begin(), known, known + 1);
      return write(path, *config);
    }
    // Standard output is buffered apart from standard error; flushing around the message keeps the
    // lines in order when both go to the same terminal.
    std::fflush(stdout);
    fmt::print(stderr, "Kovra server '{}' TLS certificate does not match trusted certificate\n",
               url);
    std::fflush(stderr);
    fmt::print("Server TLS certificate:\n{}\n", ShowCertificateInfo(*probed));
    fmt::print("Trusted certificate:\n{}\n", ShowCertificateInfo(stored));
    // A mismatch ends here without a question and without a write, so the stored pin stays.
    // Replacing it takes a remove followed by a new probe.
    return Fail("Aborting");
  }

  if (*probed) {
    fmt::print("Kovra server '{}' certificate is untrusted\n", url);
    fmt::print("Server TLS certificate:\n{}\n", ShowCertificateInfo(*probed));
  } else {
    fmt::print("Kovra server '{}' uses trusted TLS certificate\n", url);
  }
  // Declining is a success that leaves the file untouched.
  if (!agentutil::PromptYesNo("Would you like to add this server to trusted servers?", answers)) return {};
  const std::string pem = *probed ? crypto::EncodePem("CERTIFICATE", (*probed)->Der()) : "";
  // AddServer reads the file again, so what it writes builds on the contents after the answer, not
  // on the copy read before the prompt.
  return AddServer(path, url, pem);
}

bool IsServerSubcommand(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  const std::string& sub = args[0];
  return sub == "list" || sub == "probe" || sub == "set" || sub == "remove";
}

// Returns 0 on success and 1 on failure, with errors going to standard error. The agent must
// answer the status request even for a plain listing, because the path and the current server come
// from it.
int ServerCommand(AgentClient& agent, const std::vector<std::string>& args) {
  const auto failed = [](const Error& err) {
    fmt::print(stderr, "{}\n", err.Message());
    return 1;
  };
  auto status = agent.RequestStatus();
  if (!status) {
    fmt::print(stderr, "Failed to request agent status: {}\n", status.error().Message());
    return 1;
  }
  std::string path = status->ConfigFileName;
  // The path reported by the agent comes first, so that the file edited is the one it uses; the
  // file under the home directory is the fallback.
  if (path.empty()) {
    const std::string home = CurrentUserHome();
    if (!home.empty()) path = home + "/.kovra/agent.json";
  }

  const std::string sub = args.empty() ? "list" : args[0];
  if (sub == "list") {
    if (auto st = ListServers(path, *status); !st) return failed(st.error());
    return 0;
  }
  // The remaining sub-commands take exactly one URL, so an extra argument gets this message too.
  if (args.size() != 2) {
    fmt::print(stderr, "Missing url\n");
    return 1;
  }
  const std::string& url = args[1];
  Status result;
  if (sub == "probe") {
    if (!url.starts_with("https://")) {
      fmt::print(stderr, "Invalid url '{}'\n", url);
      return 1;
    }
    result = ProbeServer(path, url, [] { return ReadLine(STDIN_FILENO); });
  } else if (sub == "set") {
    result = SelectServer(path, url);
  } else {
    // Reached by whatever is not list, probe or set, so the sub-command must have passed
    // IsServerSubcommand beforehand.
    result = RemoveServer(path, url);
  }
  if (!result) return failed(result.error());
  // The file is already written at this point: a failed reload gives exit status 1 but does not
  // undo the change. A declined probe comes through here as well.
  if (auto st = agent.ReloadConfig(path); !st) {
    fmt::print(stderr, "Failed to reload agent config: {}\n", st.error().Message());
    return 1;
  }
  if (sub == "set") fmt::print("Selected server '{}'\n", url);
  if (sub == "remove") fmt::print("Removed server '{}'\n", url);
  return 0;
}

}  // namespace kovra::ctl

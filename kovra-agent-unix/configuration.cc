/*
 * Loads the agent's configuration by one of two routes, a plain read by path or a restricted read
 * followed by a parse of the text, and both end in the same conversion to the daemon's own
 * structure.
 */
#include "kovra-agent-unix/configuration.h"

#include "kovra-agent-util/config.h"
#include "platform/own_file.h"

namespace kovra::agentunix {
namespace {

DaemonConfiguration fromFile(const agentutil::Configuration& config) {
  DaemonConfiguration out;
  out.id = config.Id;
  out.secret = config.Secret;
  for (const auto& server : config.TrustedServers) out.trusted_servers.push_back({server.URL, server.TlsCert});
  return out;
}

}  // namespace

Result<DaemonConfiguration> LoadConfiguration(const std::string& path) {
  auto config = agentutil::ReadConfig(path);
  if (!config) {
    // Only this error becomes an empty configuration; an unreadable or malformed file stays an
    // error, so it can't pass for a missing one.
    if (agentutil::IsNotExist(config.error())) return DaemonConfiguration{};
    return std::unexpected(config.error());
  }
  return fromFile(*config);
}

Result<DaemonConfiguration> LoadRequestedConfiguration(const std::string& path) {
  auto text = platform::ReadOwnFile(path, kMaxRequestedConfigurationSize);
  if (!text) {
    if (text.error().Is(platform::ErrFileNotFound())) return DaemonConfiguration{};
    return std::unexpected(text.error());
  }
  // Parses the text already read instead of opening the path again, so the checks apply to exactly
  // what is parsed.
  auto config = agentutil::ParseConfig(*text);
  if (!config) return std::unexpected(config.error());
  return fromFile(*config);
}

Result<std::vector<uint8_t>> DecodeServerCertificate(const std::string& pem) {
  auto cert = agentutil::DecodePEMCertificate(pem);
  if (!cert) return std::unexpected(cert.error());
  return cert->Der();
}

}  // namespace kovra::agentunix

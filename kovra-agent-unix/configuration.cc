#include "kovra-agent-unix/configuration.h"

#include "kovra-agent-util/config.h"

namespace kovra::agentunix {

Result<DaemonConfiguration> LoadConfiguration(const std::string& path) {
  auto config = agentutil::ReadConfig(path);
  if (!config) {
    if (agentutil::IsNotExist(config.error())) return DaemonConfiguration{};
    return std::unexpected(config.error());
  }
  DaemonConfiguration out;
  out.id = config->Id;
  out.secret = config->Secret;
  for (const auto& server : config->TrustedServers) out.trusted_servers.push_back({server.URL, server.TlsCert});
  return out;
}

Result<std::vector<uint8_t>> DecodeServerCertificate(const std::string& pem) {
  auto cert = agentutil::DecodePEMCertificate(pem);
  if (!cert) return std::unexpected(cert.error());
  return cert->Der();
}

}  // namespace kovra::agentunix

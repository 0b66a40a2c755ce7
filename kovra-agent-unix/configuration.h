// The agent configuration file as the daemon uses it: read at start and on a
// reload, with a missing file counting as an empty configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

namespace kovra::agentunix {

struct TrustedServer {
  std::string url;
  std::string tls_cert;  // PEM, may be empty
};

struct DaemonConfiguration {
  std::string id;
  std::string secret;  // never logged
  std::vector<TrustedServer> trusted_servers;
};

// Reads the file; a file that does not exist gives an empty configuration,
// any other read or parse error is returned.
Result<DaemonConfiguration> LoadConfiguration(const std::string& path);

// The largest configuration file a reload request may name.
inline constexpr size_t kMaxRequestedConfigurationSize = 1 << 20;

// As LoadConfiguration, for a path that an agent request names: the file is
// read only when it is a regular file of the user's own (or root's) that
// nobody else may write, of at most kMaxRequestedConfigurationSize bytes,
// opened without following a last symbolic link and without blocking.
Result<DaemonConfiguration> LoadRequestedConfiguration(const std::string& path);

// The DER bytes of a trusted server's pinned PEM certificate.
Result<std::vector<uint8_t>> DecodeServerCertificate(const std::string& pem);

}  // namespace kovra::agentunix

/*
 * Holds the shared key-exchange group list, built on the first call.
 */
#include "crypto/tls_policy.h"

namespace kovra::crypto {

const std::vector<std::string>& AgentTlsGroups() {
  static const std::vector<std::string> groups = {"P-521", "X25519", "P-384", "P-256"};
  return groups;
}

}  // namespace kovra::crypto

/*
 * Makes the daemon's ephemeral RSA key in two steps, a random ID and then the key itself, and
 * stops at the first that fails.
 */
#include "kovra-agent-unix/ephemeral_key.h"

#include <fmt/format.h>

#include "utils/logging/std_log.h"
#include "utils/model/uuid.h"

namespace kovra::agentunix {

Result<std::shared_ptr<const secsh::PrivateKey>> MakeEphemeralKey(long pid) {
  auto id = model::UUIDv4();
  if (!id) return Fail(fmt::format("Failed to create unique ephemeral key ID: {}", id.error().Message()));
  auto key = secsh::GenerateRsaKey(2048, *id, fmt::format("Agent-{}", pid), "Kovra SSH ephemeral key");
  if (!key) return Fail(fmt::format("Failed to create ephemeral key: {}", key.error().Message()));
  // Only the fingerprint of the public half is logged, never key material.
  stdlog::Printf("Ephemeral key: {}\n", secsh::Fingerprint(*(*key)->GetPublicKey()));
  return std::shared_ptr<const secsh::PrivateKey>(std::move(*key));
}

}  // namespace kovra::agentunix

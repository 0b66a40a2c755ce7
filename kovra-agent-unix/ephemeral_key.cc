#include "kovra-agent-unix/ephemeral_key.h"

#include <array>

#include <fmt/format.h>

#include "crypto/random.h"
#include "utils/logging/std_log.h"

namespace kovra::agentunix {
namespace {

Result<std::string> NewUuid() {
  std::array<uint8_t, 16> b{};
  if (auto st = crypto::RandomBytes(b); !st) return std::unexpected(st.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

}  // namespace

Result<std::shared_ptr<const agent::SigningKey>> MakeEphemeralKey(long pid) {
  auto id = NewUuid();
  if (!id) return Fail(fmt::format("Failed to create unique ephemeral key ID: {}", id.error().Message()));
  auto key = agent::RsaSigningKey::Generate(2048, *id, fmt::format("Agent-{}", pid), "Kovra SSH ephemeral key");
  if (!key) return Fail(fmt::format("Failed to create ephemeral key: {}", key.error().Message()));
  stdlog::Printf("Ephemeral key: {}\n", secsh::Fingerprint(*(*key)->GetPublicKey()));
  return std::shared_ptr<const agent::SigningKey>(std::move(*key));
}

}  // namespace kovra::agentunix

/*
 * Makes a verifier and challenge pair: Generate encodes fresh random bytes as text and hands that
 * text to Challenge, which hashes it and encodes the digest the same way.
 */
#include "pkce/pkce.h"

#include <array>
#include <cstdint>

#include "crypto/digest.h"
#include "crypto/random.h"
#include "encoding/base64.h"
#include "utils/logging/logger.h"

namespace kovra::pkce {

Result<std::string> Challenge(std::string_view method, std::string_view verifier) {
  if (method != kMethodS256) {
    logging::Errorf("Unsupported code_challenge_method: {}", method);
    return Fail("Unsupported code_challenge_method");
  }
  // The digest covers the verifier's Base64 characters, not the 32 bytes behind them, because the
  // string is what the server receives and hashes.
  return encoding::EncodeBase64(crypto::Digest(crypto::DigestAlgorithm::kSha256, verifier),
                                encoding::Base64::kRawUrl);
}

Result<Values> Generate(std::string_view method) {
  std::array<uint8_t, 32> random{};
  if (auto st = crypto::RandomBytes(random); !st) return std::unexpected(st.error());
  Values values;
  values.verifier = encoding::EncodeBase64(random, encoding::Base64::kRawUrl);
  // A wrong method surfaces here, after the random bytes are drawn.
  auto challenge = Challenge(method, values.verifier);
  if (!challenge) return std::unexpected(challenge.error());
  values.challenge = std::move(*challenge);
  return values;
}

}  // namespace kovra::pkce

#include "crypto/ed25519.h"

namespace kovra::crypto {

// Not offered by this backend yet: a session binding with an Ed25519 host
// key is refused (the connection stays unbound).
Status VerifyEd25519(std::span<const uint8_t> /*public_key*/, std::span<const uint8_t> /*message*/,
                     std::span<const uint8_t> /*signature*/) {
  return Fail("Ed25519 signatures are not supported by this build");
}

}  // namespace kovra::crypto

#include "crypto/random.h"

#include "crypto/gcrypt/gcrypt_util.h"

namespace kovra::crypto {

Status RandomBytes(std::span<uint8_t> out) {
  gcrypt::EnsureInitialised();
  // The library's strong generator (a CSPRNG seeded from the system's
  // entropy source); it ends the process itself if the source fails.
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return {};
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (auto st = RandomBytes(std::span<uint8_t>(out)); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace kovra::crypto

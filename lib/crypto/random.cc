#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace kovra::crypto {

Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t chunk = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return Fail("random source failure");
    }
    done += chunk;
  }
  return {};
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (auto st = RandomBytes(std::span<uint8_t>(out)); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace kovra::crypto

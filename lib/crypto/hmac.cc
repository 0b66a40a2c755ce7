/*
 * Computes a one-shot HMAC-SHA256 through the library, with the digest object that FetchDigest
 * keeps for the whole process.
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/openssl_util.h"

namespace kovra::crypto {

std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  // HMAC() accepts an empty key only through a non-null pointer.
  static const uint8_t kEmpty = 0;
  const uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  if (HMAC(FetchDigest(DigestAlgorithm::kSha256), key_data, static_cast<int>(key.size()), data.data(),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    // The signature has no way to report an error, so a failure ends the process rather than hand
    // back a wrong MAC.
    std::fprintf(stderr, "crypto: hmac failure: %s\n", LibraryErrorText().c_str());
    std::abort();
  }
  return out;
}

}  // namespace kovra::crypto

#include "crypto/hmac.h"

#include <cstdio>
#include <cstdlib>

#include "crypto/gcrypt/gcrypt_util.h"

namespace kovra::crypto {

std::vector<uint8_t> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  gcrypt::EnsureInitialised();
  gcry_mac_hd_t mac = nullptr;
  // The library refuses an empty key; one zero byte is the same HMAC key
  // (keys are zero-filled to the block size).
  static const uint8_t kZero = 0;
  const void* key_data = key.empty() ? &kZero : key.data();
  const size_t key_size = key.empty() ? 1 : key.size();
  std::vector<uint8_t> out(32);
  size_t len = out.size();
  gcry_error_t err = gcry_mac_open(&mac, GCRY_MAC_HMAC_SHA256, GCRY_MAC_FLAG_SECURE, nullptr);
  if (err == 0) err = gcry_mac_setkey(mac, key_data, key_size);
  if (err == 0) err = gcry_mac_write(mac, data.data(), data.size());
  if (err == 0) err = gcry_mac_read(mac, out.data(), &len);
  if (mac != nullptr) gcry_mac_close(mac);
  if (err != 0 || len != out.size()) {
    std::fprintf(stderr, "crypto: hmac failure: %s\n", gcry_strerror(err));
    std::abort();
  }
  return out;
}

}  // namespace kovra::crypto

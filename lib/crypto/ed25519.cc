/*
 * Verifies one Ed25519 signature through OpenSSL's one-shot interface, refusing keys and
 * signatures of the wrong length before the library sees them.
 */
#include "crypto/ed25519.h"

#include <openssl/evp.h>

#include "crypto/openssl_util.h"

namespace kovra::crypto {

Status VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  if (public_key.size() != 32) return Fail("Invalid Ed25519 public key");
  if (signature.size() != 64) return Fail("Invalid Ed25519 signature");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return std::unexpected(LibraryError("Ed25519 key"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate one.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(LibraryError("Ed25519 verify"));
  }
  // A mismatch returns 0 and an error may be negative, so success is exactly 1.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return Fail("Ed25519 signature verification failed");
  }
  return {};
}

}  // namespace kovra::crypto

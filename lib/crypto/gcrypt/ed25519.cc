#include "crypto/ed25519.h"

#include "crypto/gcrypt/gcrypt_util.h"

namespace kovra::crypto {

using gcrypt::Sexp;

// RFC 8032 through the library's EdDSA: the key is the 32-byte encoded
// point, the signature R || S, and the message is passed whole (the
// library hashes it with SHA-512 as Ed25519 prescribes).
Status VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  if (public_key.size() != 32) return Fail("Invalid Ed25519 public key");
  if (signature.size() != 64) return Fail("Invalid Ed25519 signature");
  gcrypt::EnsureInitialised();
  gcry_sexp_t key_raw = nullptr, data_raw = nullptr, sig_raw = nullptr;
  if (gcry_error_t err = gcry_sexp_build(&key_raw, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                                         static_cast<int>(public_key.size()), public_key.data());
      err != 0) {
    return std::unexpected(gcrypt::LibraryError("Ed25519 key", err));
  }
  Sexp key(key_raw);
  if (gcry_error_t err = gcry_sexp_build(&data_raw, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                                         static_cast<int>(message.size()), message.data());
      err != 0) {
    return std::unexpected(gcrypt::LibraryError("Ed25519 verify", err));
  }
  Sexp data(data_raw);
  if (gcry_error_t err = gcry_sexp_build(&sig_raw, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(),
                                         32, signature.data() + 32);
      err != 0) {
    return std::unexpected(gcrypt::LibraryError("Ed25519 verify", err));
  }
  Sexp sig(sig_raw);
  if (gcry_pk_verify(sig.get(), data.get(), key.get()) != 0) return Fail("Ed25519 signature verification failed");
  return {};
}

}  // namespace kovra::crypto

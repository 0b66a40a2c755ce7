/*
 * Hashes memory with libgcrypt, either in one call or piece by piece through a Hasher, which opens
 * a handle when built, feeds it in Update and reads it in Finish. A handle that cannot be opened
 * or read ends the process, so callers get no error to handle.
 */
#include "crypto/digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/gcrypt/gcrypt_util.h"

namespace kovra::crypto {
namespace {

[[noreturn]] void digestFailure(gcry_error_t err) {
  // A digest over memory only fails when the library itself is broken.
  std::fprintf(stderr, "crypto: digest failure: %s\n", gcry_strerror(err));
  std::abort();
}

}  // namespace

std::vector<uint8_t> Digest(DigestAlgorithm alg, std::span<const uint8_t> data) {
  gcrypt::EnsureInitialised();
  std::vector<uint8_t> out(DigestSize(alg));
  // The library writes the algorithm's full digest length, so the buffer must already have that
  // size.
  gcry_md_hash_buffer(gcrypt::DigestId(alg), out.data(), data.data(), data.size());
  return out;
}

std::vector<uint8_t> Digest(DigestAlgorithm alg, std::string_view data) {
  return Digest(alg, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

struct Hasher::Impl {
  DigestAlgorithm alg;
  gcry_md_hd_t md = nullptr;
  ~Impl() {
    if (md != nullptr) gcry_md_close(md);
  }
};

Hasher::Hasher(DigestAlgorithm alg) : impl_(std::make_unique<Impl>()) {
  gcrypt::EnsureInitialised();
  impl_->alg = alg;
  if (gcry_error_t err = gcry_md_open(&impl_->md, gcrypt::DigestId(alg), 0); err != 0) digestFailure(err);
}

// Defaulted here, where Impl is complete, because deleting it needs the full type.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::span<const uint8_t> data) { gcry_md_write(impl_->md, data.data(), data.size()); }

void Hasher::Update(std::string_view data) {
  Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::vector<uint8_t> Hasher::Finish() {
  std::vector<uint8_t> out(DigestSize(impl_->alg));
  // Reading finalises the hash. The bytes belong to the handle, hence the copy below.
  const unsigned char* d = gcry_md_read(impl_->md, gcrypt::DigestId(impl_->alg));
  if (d == nullptr) digestFailure(GPG_ERR_DIGEST_ALGO);
  std::memcpy(out.data(), d, out.size());
  return out;
}

}  // namespace kovra::crypto

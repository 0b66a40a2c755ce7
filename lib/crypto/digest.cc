/*
 * Computes digests with OpenSSL's EVP interface, either in one call or piece by piece through
 * Hasher. Hasher's constructor starts the context, Update feeds it and Finish closes it. A library
 * failure aborts the process, so callers get no error to handle.
 */
#include "crypto/digest.h"

#include <cstdio>
#include <cstdlib>

#include "crypto/openssl_util.h"

namespace kovra::crypto {
namespace {

[[noreturn]] void digestFailure() {
  // A digest over memory only fails when the library itself is broken.
  std::fprintf(stderr, "crypto: digest failure: %s\n", LibraryErrorText().c_str());
  std::abort();
}

}  // namespace

std::vector<uint8_t> Digest(DigestAlgorithm alg, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(DigestSize(alg));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, FetchDigest(alg), nullptr) != 1) {
    digestFailure();
  }
  return out;
}

std::vector<uint8_t> Digest(DigestAlgorithm alg, std::string_view data) {
  return Digest(alg, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The algorithm is kept beside the context because Finish needs it to size its output.
struct Hasher::Impl {
  DigestAlgorithm alg;
  MdCtxPtr ctx;
};

Hasher::Hasher(DigestAlgorithm alg) : impl_(std::make_unique<Impl>(Impl{alg, MdCtxPtr(EVP_MD_CTX_new())})) {
  if (!impl_->ctx || EVP_DigestInit_ex2(impl_->ctx.get(), FetchDigest(alg), nullptr) != 1) {
    digestFailure();
  }
}

// Defined here, where Impl is complete; unique_ptr cannot delete an incomplete type.
Hasher::~Hasher() = default;
// A moved-from Hasher has a null impl_, so it may only be destroyed or assigned to.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) digestFailure();
}

void Hasher::Update(std::string_view data) {
  Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::vector<uint8_t> Hasher::Finish() {
  std::vector<uint8_t> out(DigestSize(impl_->alg));
  unsigned int len = 0;
  // This finalizes the context; it takes no further data without a new init.
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1) digestFailure();
  return out;
}

}  // namespace kovra::crypto

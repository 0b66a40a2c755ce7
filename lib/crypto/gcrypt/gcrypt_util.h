// Ownership of libgcrypt objects inside the libgcrypt backend of the crypto
// module, and its one-time initialisation. Only this backend's .cc files
// include this header.
#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.h"
#include "errors/error.h"

namespace kovra::crypto {

namespace gcrypt {

// Initialises the library once per process (thread-safe): log handler first
// (the Windows entropy poll would otherwise print notes on standard error),
// version check, secure memory, end of initialisation, then one strong
// random call so that the first real caller does not pay for the seeding.
// Every entry point of the backend calls it.
void EnsureInitialised();

struct SexpDeleter {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct MpiDeleter {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct CtxDeleter {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
struct PointDeleter {
  void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpDeleter>;
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiDeleter>;
using Ctx = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, CtxDeleter>;
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointDeleter>;

// The library's digest number.
int DigestId(DigestAlgorithm alg);
// "sha1", "sha256", ... as S-expressions name them.
const char* DigestSexpName(DigestAlgorithm alg);

// "<what>: <library error text>".
Error LibraryError(std::string_view what, gcry_error_t err);

// An MPI from a big-endian magnitude; `secret` puts it in secure memory.
Mpi MpiFromBytes(std::span<const uint8_t> bytes, bool secret = false);
// The big-endian magnitude of an MPI (empty for zero), optionally
// left-filled to `size` bytes.
std::vector<uint8_t> MpiToBytes(gcry_mpi_t mpi, size_t size = 0);
// The MPI of the token `name` of an S-expression, or nullptr.
Mpi SexpMpi(gcry_sexp_t sexp, const char* name);
// The bytes of the token `name` of an S-expression (as data, not a number).
std::vector<uint8_t> SexpData(gcry_sexp_t sexp, const char* name);

}  // namespace gcrypt

namespace internal {

// The library's key: the private key S-expression when there is one, and
// always the public one.
struct KeyHandle {
  gcrypt::Sexp private_key;
  gcrypt::Sexp public_key;
};

}  // namespace internal

}  // namespace kovra::crypto

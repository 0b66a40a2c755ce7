/*
 * Starts libgcrypt once per process and converts between its number and S-expression types and
 * plain bytes. Results come back as owning pointers or vectors, so callers have no library object
 * to release by hand. Failed conversions give null or an empty vector rather than an error, and
 * callers must test for that.
 */
#include "crypto/gcrypt/gcrypt_util.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kovra::crypto::gcrypt {
namespace {

// The library's own diagnostics (entropy notes, secure memory warnings) never
// reach the user's terminal; a fatal one still ends the program through the
// library itself.
void quietLog(void*, int, const char*, va_list) {}

}  // namespace

void EnsureInitialised() {
  // Concurrent first callers wait here until the one running the setup has finished.
  static std::once_flag once;
  std::call_once(once, [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    gcry_set_log_handler(quietLog, nullptr);
#pragma GCC diagnostic pop
    if (gcry_check_version("1.9.0") == nullptr) {
      std::fprintf(stderr, "crypto: libgcrypt 1.9.0 or later is required\n");
      std::abort();
    }
    // Keys live in secure memory where the system allows locking it; where
    // it does not, the library falls back to ordinary memory silently.
    gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
    // Reserves a pool of 65536 bytes. This has to happen before initialisation is declared
    // finished, and the warning is suspended around it.
    gcry_control(GCRYCTL_INIT_SECMEM, 1 << 16, 0);
    gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    unsigned char warm[1];
    gcry_randomize(warm, sizeof(warm), GCRY_STRONG_RANDOM);
  });
}

int DigestId(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::kSha1: return GCRY_MD_SHA1;
    case DigestAlgorithm::kSha256: return GCRY_MD_SHA256;
    case DigestAlgorithm::kSha384: return GCRY_MD_SHA384;
    case DigestAlgorithm::kSha512: return GCRY_MD_SHA512;
  }
  return GCRY_MD_NONE;
}

const char* DigestSexpName(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::kSha1: return "sha1";
    case DigestAlgorithm::kSha256: return "sha256";
    case DigestAlgorithm::kSha384: return "sha384";
    case DigestAlgorithm::kSha512: return "sha512";
  }
  return "";
}

Error LibraryError(std::string_view what, gcry_error_t err) {
  return Error::Wrap(std::string(what), Error::New(gcry_strerror(err)));
}

// Empty input gives an MPI of value zero, not null. A caller for whom a missing value is an error
// must check the bytes itself, as the RSA key import does.
Mpi MpiFromBytes(std::span<const uint8_t> bytes, bool secret) {
  gcry_mpi_t mpi = nullptr;
  if (bytes.empty()) {
    mpi = secret ? gcry_mpi_snew(0) : gcry_mpi_new(0);
    return Mpi(mpi);
  }
  if (secret) {
    mpi = gcry_mpi_snew(static_cast<unsigned int>(bytes.size() * 8));
    // The scan allocates its own MPI, so the value is read into a temporary one and then copied
    // into the one allocated as secure.
    gcry_mpi_t tmp = nullptr;
    if (gcry_mpi_scan(&tmp, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) {
      gcry_mpi_release(mpi);
      return nullptr;
    }
    gcry_mpi_set(mpi, tmp);
    gcry_mpi_release(tmp);  // the library wipes released MPIs
    return Mpi(mpi);
  }
  if (gcry_mpi_scan(&mpi, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) return nullptr;
  return Mpi(mpi);
}

std::vector<uint8_t> MpiToBytes(gcry_mpi_t mpi, size_t size) {
  std::vector<uint8_t> out;
  if (mpi == nullptr) return out;
  size_t len = 0;
  // With no buffer this call just reports the length needed; the second call writes the bytes.
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &len, mpi) != 0) return out;
  out.resize(len);
  if (len > 0 && gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &len, mpi) != 0) return {};
  out.resize(len);
  // The library prints zero as one 0x00 byte; leading zeros are dropped.
  size_t skip = 0;
  while (skip < out.size() && out[skip] == 0) ++skip;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  // Value 5 with size 4 gives 00 00 00 05, and zero gives four zero bytes. A value longer than
  // size is kept whole, never cut.
  if (size > out.size()) out.insert(out.begin(), size - out.size(), 0);
  return out;
}

// The token is searched for in nested lists too, so a whole key or signature can be passed.
Mpi SexpMpi(gcry_sexp_t sexp, const char* name) {
  Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (!token) return nullptr;
  // Element 0 of the token is its name and element 1 its value, read as unsigned so that a high
  // top bit does not make it negative.
  return Mpi(gcry_sexp_nth_mpi(token.get(), 1, GCRYMPI_FMT_USG));
}

std::vector<uint8_t> SexpData(gcry_sexp_t sexp, const char* name) {
  Sexp token(gcry_sexp_find_token(sexp, name, 0));
  if (!token) return {};
  size_t len = 0;
  // The pointer refers into the token, so the bytes are copied out before the token is released on
  // return.
  const char* data = gcry_sexp_nth_data(token.get(), 1, &len);
  if (data == nullptr) return {};
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
}

}  // namespace kovra::crypto::gcrypt

// ECDSA P-521 signing rate of the libgcrypt backend against OpenSSL called
// directly, in one process. Not part of the test suite; run by hand:
//
//   crypto_p521_benchmark [rounds]
//
// Prints both rates and their ratio (libgcrypt / OpenSSL); rounds of the two
// alternate so that load on the machine affects both alike.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crypto/digest.h"
#include "crypto/ecdsa.h"

namespace {

using Clock = std::chrono::steady_clock;

int main(int rounds) {
  auto key = kovra::crypto::EcdsaPrivateKey::Generate(kovra::crypto::EcCurve::kP521);
  if (!key) return 1;
  // The same key as an OpenSSL object, loaded from its PEM.
  auto pem = key->ToPem();
  if (!pem) return 1;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> raw_key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!raw_key) return 1;

  const std::vector<uint8_t> data(64, 'x');
  constexpr int kPerRound = 50;
  double gcrypt_s = 0, openssl_s = 0;
  std::vector<unsigned char> sig(256);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      if (!key->SignDigest(kovra::crypto::Digest(kovra::crypto::DigestAlgorithm::kSha512, data))) return 1;
    }
    gcrypt_s += std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      size_t len = sig.size();
      if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA512", nullptr, nullptr, raw_key.get(), nullptr) != 1 ||
          EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
        return 1;
      }
    }
    openssl_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = static_cast<double>(rounds) * kPerRound;
  std::printf("libgcrypt: %.1f signatures/s\nOpenSSL:   %.1f signatures/s\nratio (libgcrypt / OpenSSL): %.3f\n",
              n / gcrypt_s, n / openssl_s, openssl_s / gcrypt_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main(argc > 1 ? std::atoi(argv[1]) : 10); }

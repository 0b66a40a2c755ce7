// RSA 2048 signing rate of the crypto layer against the library called
// directly (EVP_DigestSign with a fresh context per signature, as a plain
// OpenSSL program signs). Not part of the test suite; run by hand:
//
//   crypto_sign_benchmark [rounds]
//
// Prints both rates and their ratio (layer / raw); rounds of the two
// alternate so that load on the machine affects both alike.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypto/openssl_util.h"
#include "crypto/rsa.h"

namespace {

using Clock = std::chrono::steady_clock;
using kovra::crypto::DigestAlgorithm;

int run(int rounds) {
  auto key = kovra::crypto::RsaPrivateKey::Generate(2048);
  if (!key) return 1;
  // The same key as a plain library object, loaded from its PEM.
  auto pem = key->ToPem();
  if (!pem) return 1;
  kovra::crypto::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  kovra::crypto::PkeyPtr raw_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!raw_key) return 1;

  const std::vector<uint8_t> data(64, 'x');
  constexpr int kPerRound = 100;
  double layer_s = 0, raw_s = 0;
  std::vector<unsigned char> sig(512);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      if (!key->Sign(DigestAlgorithm::kSha256, data)) return 1;
    }
    layer_s += std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      kovra::crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
      size_t len = sig.size();
      if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, raw_key.get(), nullptr) != 1 ||
          EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
        return 1;
      }
    }
    raw_s += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double n = static_cast<double>(rounds) * kPerRound;
  std::printf("crypto layer: %.1f signatures/s\nraw library:  %.1f signatures/s\nratio: %.3f\n", n / layer_s,
              n / raw_s, raw_s / layer_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc > 1 ? std::atoi(argv[1]) : 20); }

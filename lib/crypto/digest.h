// SHA-1 and SHA-2 message digests, one-shot and incremental.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kovra::crypto {

enum class DigestAlgorithm { kSha1, kSha256, kSha384, kSha512 };

// Digest length in bytes: 20, 32, 48, 64.
size_t DigestSize(DigestAlgorithm alg);
// "SHA1", "SHA256", "SHA384", "SHA512".
std::string_view DigestName(DigestAlgorithm alg);

std::vector<uint8_t> Digest(DigestAlgorithm alg, std::span<const uint8_t> data);
std::vector<uint8_t> Digest(DigestAlgorithm alg, std::string_view data);
inline std::vector<uint8_t> Sha1(std::span<const uint8_t> d) { return Digest(DigestAlgorithm::kSha1, d); }
inline std::vector<uint8_t> Sha256(std::span<const uint8_t> d) { return Digest(DigestAlgorithm::kSha256, d); }
inline std::vector<uint8_t> Sha384(std::span<const uint8_t> d) { return Digest(DigestAlgorithm::kSha384, d); }
inline std::vector<uint8_t> Sha512(std::span<const uint8_t> d) { return Digest(DigestAlgorithm::kSha512, d); }

// Incremental digest. Move-only; Finish() may be called once.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm alg);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  std::vector<uint8_t> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::crypto

/*
 * Maps signature schemes to their text names and digests, hashes data for the local RSA and ECDSA
 * keys, and lays out a raw ECDSA signature. One constant table serves the name lookup in both
 * directions. The RSA digest is chosen by the scheme, through ResolveHashAlgorithm, while the
 * ECDSA digest is chosen by the curve identifier alone. The functions keep no state between calls,
 * so they may be called in any order.
 */
#include "secsh/signature_algorithm.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace kovra::secsh {
namespace {

struct AlgorithmName {
  SignatureAlgorithm alg;
  std::string_view name;
};

// The size must match the row count: a missing row would leave a value-initialised entry, pairing
// the first enumerator with an empty name.
constexpr std::array<AlgorithmName, 7> kNames = {{
    {SignatureAlgorithm::kSha1WithRsa, "SHA1withRSA"},
    {SignatureAlgorithm::kSha256WithRsa, "SHA256withRSA"},
    {SignatureAlgorithm::kSha384WithRsa, "SHA384withRSA"},
    {SignatureAlgorithm::kSha512WithRsa, "SHA512withRSA"},
    {SignatureAlgorithm::kSha2WithEcdsa, "SHA2withECDSA"},
    {SignatureAlgorithm::kSha2WithEd25519, "SHA2withEd25519"},
    {SignatureAlgorithm::kSha1WithDsa, "SHA1withDSA"},
}};

// Returns a view into the caller's bytes, not a copy; input of zero bytes only gives an empty
// view.
ByteView leadingZerosStripped(ByteView b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return b.subspan(i);
}

}  // namespace

std::string_view SignatureAlgorithmName(SignatureAlgorithm alg) {
  for (const auto& n : kNames) {
    if (n.alg == alg) return n.name;
  }
  return "";
}

std::optional<SignatureAlgorithm> ParseSignatureAlgorithm(std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name == name) return n.alg;
  }
  return std::nullopt;
}

Result<crypto::DigestAlgorithm> ResolveHashAlgorithm(SignatureAlgorithm alg) {
  switch (alg) {
    case SignatureAlgorithm::kSha1WithRsa: return crypto::DigestAlgorithm::kSha1;
    case SignatureAlgorithm::kSha256WithRsa: return crypto::DigestAlgorithm::kSha256;
    case SignatureAlgorithm::kSha384WithRsa: return crypto::DigestAlgorithm::kSha384;
    case SignatureAlgorithm::kSha512WithRsa: return crypto::DigestAlgorithm::kSha512;
    // The ECDSA, Ed25519 and DSA schemes end up here.
    default: break;
  }
  return Fail(fmt::format("Invalid signature algorithm {} for RSA key", SignatureAlgorithmName(alg)));
}

Result<Bytes> ComputeRsaDigest(SignatureAlgorithm alg, ByteView data) {
  auto hash = ResolveHashAlgorithm(alg);
  if (!hash) return std::unexpected(hash.error());
  return crypto::Digest(*hash, data);
}

Result<Bytes> ComputeEcdsaDigest(std::string_view curve_id, ByteView data) {
  if (curve_id == "nistp224" || curve_id == "nistp256") return crypto::Digest(crypto::DigestAlgorithm::kSha256, data);
  if (curve_id == "nistp384") return crypto::Digest(crypto::DigestAlgorithm::kSha384, data);
  if (curve_id == "nistp521") return crypto::Digest(crypto::DigestAlgorithm::kSha512, data);
  return Fail(fmt::format("Invalid key type '{}' for ECDSA key", curve_id));
}

void WriteLeftZeroPadded(Writer& w, size_t length, ByteView bytes) {
  static constexpr std::array<uint8_t, 64> kZeros{};
  // Zeros go out in chunks of at most 64: length 150 with 10 bytes pads 140, written as 64, 64 and
  // 12. The comparison keeps the unsigned subtraction from wrapping when bytes is the longer one.
  for (size_t pad = length > bytes.size() ? length - bytes.size() : 0; pad > 0;) {
    const size_t n = std::min(pad, kZeros.size());
    w.WriteRaw(ByteView(kZeros.data(), n));
    pad -= n;
  }
  w.WriteRaw(bytes);
}

Bytes MarshalEcdsaSignature(ByteView r, ByteView s) {
  r = leadingZerosStripped(r);
  s = leadingZerosStripped(s);
  // The extra byte makes both fields start with a zero byte. With r of 32 bytes and s of 31,
  // length is 33: r gets one zero, s gets two, and the result is 8 + 66 = 74 bytes.
  const size_t length = std::max(r.size(), s.size()) + 1;
  Writer w(8 + 2 * length);
  w.WriteU32(static_cast<uint32_t>(length));
  WriteLeftZeroPadded(w, length, r);
  w.WriteU32(static_cast<uint32_t>(length));
  WriteLeftZeroPadded(w, length, s);
  return w.Take();
}

}  // namespace kovra::secsh

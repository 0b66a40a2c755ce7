// The algorithm tables every crypto backend shares: digest sizes and names,
// curve names and sizes, and constant-time comparison.
#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "crypto/hmac.h"

namespace kovra::crypto {

size_t DigestSize(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::kSha1: return 20;
    case DigestAlgorithm::kSha256: return 32;
    case DigestAlgorithm::kSha384: return 48;
    case DigestAlgorithm::kSha512: return 64;
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new algorithm is added but not handled.
  return 0;
}

std::string_view DigestName(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::kSha1: return "SHA1";
    case DigestAlgorithm::kSha256: return "SHA256";
    case DigestAlgorithm::kSha384: return "SHA384";
    case DigestAlgorithm::kSha512: return "SHA512";
  }
  return "";
}

std::string_view CurveName(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224: return "P-224";
    case EcCurve::kP256: return "P-256";
    case EcCurve::kP384: return "P-384";
    case EcCurve::kP521: return "P-521";
  }
  return "";
}

std::optional<EcCurve> CurveFromName(std::string_view name) {
  struct Entry {
    EcCurve curve;
    std::string_view names[3];
  };
  // Each row has three slots, and curves with only two names fill the last one with an empty
  // string.
  static constexpr Entry kNames[] = {
      {EcCurve::kP224, {"P-224", "secp224r1", ""}},
      {EcCurve::kP256, {"P-256", "prime256v1", "secp256r1"}},
      {EcCurve::kP384, {"P-384", "secp384r1", ""}},
      {EcCurve::kP521, {"P-521", "secp521r1", ""}},
  };
  // Without this check an empty name would match the filler in the first row and come back as
  // P-224.
  if (name.empty()) return std::nullopt;
  for (const Entry& e : kNames) {
    for (std::string_view n : e.names) {
      if (n == name) return e.curve;
    }
  }
  return std::nullopt;
}

int CurveBits(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224: return 224;
    case EcCurve::kP256: return 256;
    case EcCurve::kP384: return 384;
    case EcCurve::kP521: return 521;
  }
  return 0;
}

// Rounds up to whole bytes: 521 bits give (521 + 7) / 8 = 66, and 224 bits give 28. A curve that
// CurveBits() does not know stays at 0.
size_t CurveByteSize(EcCurve curve) { return (static_cast<size_t>(CurveBits(curve)) + 7) / 8; }

// The digest grows with the curve. P-224 shares SHA-256 with P-256, since DigestAlgorithm as
// handled here has no SHA-224.
DigestAlgorithm CurveDigest(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224:
    case EcCurve::kP256: return DigestAlgorithm::kSha256;
    case EcCurve::kP384: return DigestAlgorithm::kSha384;
    case EcCurve::kP521: return DigestAlgorithm::kSha512;
  }
  return DigestAlgorithm::kSha512;
}

bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the full length instead of stopping at the first one, so the
  // time does not tell where two values part. The volatile keeps the compiler from adding an early
  // exit. Only a length mismatch returns at once.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace kovra::crypto

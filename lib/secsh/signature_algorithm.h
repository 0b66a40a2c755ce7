// Signature schemes with their digests, and the digest and layout helpers of
// the local private keys.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/digest.h"
#include "errors/error.h"
#include "secsh/buffer.h"

namespace kovra::secsh {

// A signature scheme with its digest. The text names are the system's own:
//   kSha1WithRsa      "SHA1withRSA"      RSASSA-PKCS1-v1_5, SHA-1
//   kSha256WithRsa    "SHA256withRSA"    RSASSA-PKCS1-v1_5, SHA-256
//   kSha384WithRsa    "SHA384withRSA"    RSASSA-PKCS1-v1_5, SHA-384
//   kSha512WithRsa    "SHA512withRSA"    RSASSA-PKCS1-v1_5, SHA-512
//   kSha2WithEcdsa    "SHA2withECDSA"    ECDSA, SHA-2 chosen by the curve
//   kSha2WithEd25519  "SHA2withEd25519"  Ed25519
//   kSha1WithDsa      "SHA1withDSA"      DSA, SHA-1
enum class SignatureAlgorithm {
  kSha1WithRsa,
  kSha256WithRsa,
  kSha384WithRsa,
  kSha512WithRsa,
  kSha2WithEcdsa,
  kSha2WithEd25519,
  kSha1WithDsa,
};

std::string_view SignatureAlgorithmName(SignatureAlgorithm alg);
std::optional<SignatureAlgorithm> ParseSignatureAlgorithm(std::string_view name);

// The digest of an RSA scheme, or "Invalid signature algorithm %s for RSA key".
Result<crypto::DigestAlgorithm> ResolveHashAlgorithm(SignatureAlgorithm alg);
// The digest of `data` for an RSA scheme (20, 32, 48 or 64 bytes), or the
// error of resolveHashAlgorithm.
Result<Bytes> ComputeRsaDigest(SignatureAlgorithm alg, ByteView data);
// The digest of `data` for an ECDSA curve identifier: SHA-256 for "nistp224"
// and "nistp256", SHA-384 for "nistp384", SHA-512 for "nistp521"; other
// identifiers fail with "Invalid key type '%s' for ECDSA key".
Result<Bytes> ComputeEcdsaDigest(std::string_view curve_id, ByteView data);

// Writes `length` minus the byte count zero bytes, then the bytes. Bytes
// longer than `length` are written whole.
void WriteLeftZeroPadded(Writer& w, size_t length, ByteView bytes);

// The raw ECDSA signature of the local keys: with L the byte length of the
// longer of r and s (minimal magnitudes) plus one, uint32 L, r left-filled to
// L bytes, uint32 L, s left-filled to L bytes.
Bytes MarshalEcdsaSignature(ByteView r, ByteView s);

}  // namespace kovra::secsh

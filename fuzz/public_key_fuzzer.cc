// SSH key and certificate blobs of every kind: whatever decodes must encode,
// and what it encodes to must decode to the same blob again.
//
// Seeds: the blobs of ssh-keygen's RSA, DSA, ECDSA and Ed25519 keys, its
// certificates of each, and openssl certificates in both X.509 blob forms.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "secsh/openssh_certificate.h"
#include "secsh/public_key.h"
#include "secsh/x509_certificate.h"

namespace kovra::fuzz {
namespace {

using secsh::Bytes;
using secsh::ByteView;

// A key that decoded: its blob must decode to a key with the same blob.
void checkKeyRoundTrip(const secsh::PublicKey& key) {
  (void)key.String();
  auto blob = key.Serialize();
  if (!blob) return;  // a kind the agent keeps but never writes back
  auto again = secsh::DecodePublicKey(*blob, "id", "group", "comment");
  Check(again.has_value(), "an encoded key does not decode");
  auto blob2 = (*again)->Serialize();
  Check(blob2.has_value() && *blob2 == *blob, "key blob round trip differs");
  Check(secsh::Fingerprint(**again) == secsh::Fingerprint(key), "fingerprint changed in the round trip");
}

void fuzzOpenSshCertificate(ByteView blob) {
  auto cert = secsh::DecodeOpenSshCertificate(blob, "id", "group", "comment");
  if (!cert) return;
  (void)(*cert)->String();
  (void)(*cert)->CriticalOptionsStringArray();
  (void)(*cert)->ExtensionsStringArray();
  auto encoded = (*cert)->Serialize();
  if (!encoded) return;
  auto again = secsh::DecodeOpenSshCertificate(*encoded, "id", "group", "comment");
  Check(again.has_value(), "an encoded certificate does not decode");
  auto encoded2 = (*again)->Serialize();
  Check(encoded2.has_value() && *encoded2 == *encoded, "certificate round trip differs");
}

template <class Decode>
void fuzzX509(ByteView blob, Decode decode) {
  auto cert = decode(blob, "id", "group", "comment");
  if (!cert) return;
  (void)(*cert)->String();
  auto encoded = (*cert)->Serialize();
  Check(encoded.has_value(), "a decoded X.509 identity does not encode");
  auto again = decode(*encoded, "id", "group", "comment");
  Check(again.has_value(), "an encoded X.509 identity does not decode");
  auto encoded2 = (*again)->Serialize();
  Check(encoded2.has_value() && *encoded2 == *encoded, "X.509 identity round trip differs");
  if (auto key = (*cert)->PublicKey()) checkKeyRoundTrip(**key);
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  const secsh::ByteView blob = fuzz::AsBytes(data, size);
  if (auto key = secsh::DecodePublicKey(blob, "id", "group", "comment")) fuzz::checkKeyRoundTrip(**key);
  fuzz::fuzzOpenSshCertificate(blob);
  fuzz::fuzzX509(blob, secsh::DecodeX509Certificate);
  fuzz::fuzzX509(blob, secsh::DecodeSarnetX509Certificate);
  return 0;
}

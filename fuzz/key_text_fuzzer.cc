// Key and certificate texts: PEM armour, X.509 certificates (DER and PEM),
// the certificate summary the tools print, authorized-key lines and RFC 4716
// public key files.
//
// The first byte picks the reader, the rest is its input, so one corpus
// serves them all. Seeds: openssl certificates (PEM and DER) and ssh-keygen
// public keys in both text forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/pem.h"
#include "crypto/x509.h"
#include "fuzz/fuzz_check.h"
#include "kovra-agent-util/config.h"
#include "secsh/authorized_key.h"
#include "secsh/public_key.h"

namespace kovra::fuzz {
namespace {

void fuzzPem(std::string_view text) {
  auto blocks = crypto::DecodePem(text);
  if (!blocks) return;
  for (const auto& block : *blocks) {
    const std::string armoured = crypto::EncodePem(block.label, block.bytes);
    auto again = crypto::DecodePem(armoured);
    Check(again && again->size() == 1 && (*again)[0].label == block.label && (*again)[0].bytes == block.bytes,
          "PEM round trip differs");
  }
}

void touchCertificate(const crypto::Certificate& cert) {
  (void)cert.Subject();
  (void)cert.Issuer();
  (void)cert.SerialNumberDecimal();
  (void)cert.PublicKey();
  (void)agentutil::CertificateInfo(cert);
  auto again = crypto::Certificate::FromPem(cert.ToPem());
  Check(again && again->Der() == cert.Der(), "certificate PEM round trip differs");
}

void fuzzX509(std::string_view text) {
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto cert = crypto::Certificate::FromDer(bytes)) touchCertificate(*cert);
  if (auto certs = crypto::Certificate::FromPemAll(text)) {
    for (const auto& cert : *certs) touchCertificate(cert);
  }
  if (auto cert = agentutil::DecodePEMCertificate(text)) touchCertificate(*cert);
}

void fuzzAuthorizedKey(std::string_view text) {
  auto key = secsh::DecodeSSHAuthorizedKey(text, "id", "group", "");
  if (key) {
    auto line = secsh::EncodeSSHAuthorizedKey(**key);
    if (line) {
      auto again = secsh::DecodeSSHAuthorizedKey(*line, "id", "group", "");
      Check(again.has_value(), "an authorized-key line we wrote does not decode");
      auto line2 = secsh::EncodeSSHAuthorizedKey(**again);
      Check(line2.has_value() && *line2 == *line, "authorized-key round trip differs");
    }
  }
  (void)secsh::DecodeSSH2PublicKey(text, "id", "group", "");
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kovra::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  if (size == 0) return 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz::fuzzPem(text); break;
    case 1: fuzz::fuzzX509(text); break;
    default: fuzz::fuzzAuthorizedKey(text); break;
  }
  return 0;
}

// The parts of Certificate that need no cryptographic library: PEM framing
// and the accessors over the parsed record.
#include "crypto/digest.h"
#include "crypto/pem.h"
#include "crypto/x509.h"
#include "crypto/x509_impl.h"

namespace kovra::crypto {

Certificate::Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// All or nothing: one malformed certificate block discards those already parsed. The label must
// match exactly, so a private key between two certificates is passed over.
Result<std::vector<Certificate>> Certificate::FromPemAll(std::string_view pem) {
  auto blocks = DecodePem(pem);
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<Certificate> certs;
  for (const PemBlock& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    auto cert = FromDer(block.bytes);
    if (!cert) return std::unexpected(cert.error());
    certs.push_back(std::move(*cert));
  }
  // Success therefore means at least one certificate, which FromPem relies on.
  if (certs.empty()) return Fail("x509: no certificate found in PEM data");
  return certs;
}

// Parses the whole text, so a malformed second certificate fails the call even when the first is
// good.
Result<Certificate> Certificate::FromPem(std::string_view pem) {
  auto certs = FromPemAll(pem);
  if (!certs) return std::unexpected(certs.error());
  return std::move(certs->front());
}

// The references returned here and below stay valid as long as some copy of the Certificate holds
// the record.
const std::vector<uint8_t>& Certificate::Der() const { return impl_->der; }
const std::vector<NameAttribute>& Certificate::Subject() const { return impl_->subject; }
const std::vector<NameAttribute>& Certificate::Issuer() const { return impl_->issuer; }
const std::vector<uint8_t>& Certificate::SerialNumber() const { return impl_->serial; }
std::string Certificate::SerialNumberDecimal() const { return impl_->serial_decimal; }
int64_t Certificate::NotBefore() const { return impl_->not_before; }
int64_t Certificate::NotAfter() const { return impl_->not_after; }
const CertificatePublicKey& Certificate::PublicKey() const { return impl_->public_key; }

// Both fingerprints hash the DER bytes as they were given to FromDer, and are computed anew on
// each call.
std::vector<uint8_t> Certificate::Sha1Fingerprint() const { return Sha1(impl_->der); }
std::vector<uint8_t> Certificate::Sha256Fingerprint() const { return Sha256(impl_->der); }
std::string Certificate::ToPem() const { return EncodePem("CERTIFICATE", impl_->der); }

}  // namespace kovra::crypto

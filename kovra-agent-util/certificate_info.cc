// The certificate summary that the tools print for a server certificate.
#include <fmt/format.h>

#include "kovra-agent-util/config.h"
#include "secsh/x509_certificate.h"
#include "utils/model/time.h"

namespace kovra::agentutil {

// Builds a tab-separated text block from the certificate's names, serial, validity times and two
// fingerprints. The certificate is optional, and its absence yields a fixed line, so callers need
// not test for it first.
std::string CertificateInfo(const std::optional<crypto::Certificate>& cert) {
  if (!cert) return "  no certificate";
  std::map<std::string, std::string> fingerprints = secsh::ComputeX509CertificateFingerPrint(*cert);
  std::string serial = cert->SerialNumberDecimal();
  // An empty decimal serial is printed as a visible marker.
  if (serial.empty()) serial = "<nil>";
  std::string out;
  out += fmt::format("  Issuer\t{}\n", secsh::PKIXNameToString(", ", "\\", cert->Issuer()));
  out += fmt::format("  Subject\t{}\n", secsh::PKIXNameToString(", ", "\\", cert->Subject()));
  out += fmt::format("  Serial\t{}\n", serial);
  out += fmt::format("  Not Before\t{}\n", model::Time::FromUnix(cert->NotBefore()).String());
  out += fmt::format("  Not After\t{}\n", model::Time::FromUnix(cert->NotAfter()).String());
  out += "  Fingerprints\n";
  // Labels are padded to eight columns, so "SHA1" gains four blanks and lines up with "SHA256". A
  // missing map key would print as an empty value.
  out += fmt::format("    {:<8}\t{}\n", "SHA1", fingerprints["SHA1"]);
  out += fmt::format("    {:<8}\t{}", "SHA256", fingerprints["SHA256"]);
  return out;
}

}  // namespace kovra::agentutil

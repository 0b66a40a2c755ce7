/*
 * Compares the certificate a server presents with the one stored under the same URL, and turns the
 * user's answer into a changed copy of the configuration. A URL already listed is confirmed, or
 * its certificate replaced after a question; an unlisted one is added after a question. Both paths
 * end with the server's entry in front. The caller's configuration is never edited, so a refusal
 * or an error leaves it as it was.
 */
#include "kovra-cmd/probe/probe.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "crypto/pem.h"

namespace kovra::cmd {
namespace {

using agentutil::Configuration;
using agentutil::TrustedServerConfiguration;

// An empty string stands for "no pinned certificate"; the lookup below turns it back into nullopt
// through TlsCert.empty().
std::string pemOf(const std::optional<crypto::Certificate>& cert) {
  return cert ? crypto::EncodePem("CERTIFICATE", cert->Der()) : "";
}

}  // namespace

Result<std::optional<Configuration>> ProbeServer(const std::string& given_url, const Configuration& config,
                                                 const agentutil::LineSource& answers) {
  std::string url = given_url;
  while (url.ends_with('/')) url.pop_back();
  auto probed = agentutil::ProbeServerCertificate(url);
  if (!probed) return std::unexpected(probed.error());

  Configuration updated = config;
  auto& servers = updated.TrustedServers;
  auto known = std::find_if(servers.begin(), servers.end(),
                            [&](const TrustedServerConfiguration& s) { return s.URL == url; });
  if (known != servers.end()) {
    std::optional<crypto::Certificate> stored;
    if (!known->TlsCert.empty()) {
      auto cert = agentutil::DecodePEMCertificate(known->TlsCert);
      if (!cert) return Fail(fmt::format("Failed to decode stored Kovra server '{}' TLS certificate", known->URL));
      stored = *std::move(cert);
    }
    // With two certificates the DER bytes decide; otherwise they agree only if both are absent. A
    // presented certificate with none stored is therefore a mismatch.
    const bool same = *probed && stored ? (*probed)->Der() == stored->Der() : !*probed && !stored;
    if (same) {
      fmt::print("Kovra server '{}' TLS certificate has been marked as trusted\n", url);
    } else {
      std::fflush(stdout);
      fmt::print(stderr, "Kovra server '{}' TLS certificate does not match trusted certificate\n", url);
      std::fflush(stderr);
      fmt::print("Server TLS certificate:\n{}\n\n", agentutil::CertificateInfo(*probed));
      fmt::print("Trusted certificate:\n{}\n", agentutil::CertificateInfo(stored));
      if (!agentutil::PromptYesNo("Would you like to replace the TLS certificate for the existing server?", answers)) {
        return std::optional<Configuration>();
      }
      known->TlsCert = pemOf(*probed);
    }
    // With entries A, B, C and `known` at C the result is C, A, B. This also happens when the
    // certificate was merely confirmed.
    std::rotate(servers.begin(), known, known + 1);
    return std::optional<Configuration>(std::move(updated));
  }

  if (*probed) {
    fmt::print("Kovra server '{}' certificate is untrusted\n", url);
    fmt::print("Server TLS certificate:\n{}\n", agentutil::CertificateInfo(*probed));
  } else {
    fmt::print("Kovra server '{}' uses trusted TLS certificate\n", url);
  }
  if (!agentutil::PromptYesNo("Would you like to add this server to trusted servers?", answers)) {
    return std::optional<Configuration>();
  }
  servers.insert(servers.begin(), TrustedServerConfiguration{url, pemOf(*probed)});
  return std::optional<Configuration>(std::move(updated));
}

}  // namespace kovra::cmd

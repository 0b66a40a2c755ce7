/*
 * Finds out which certificate, if any, has to be pinned for a server, and asks the user yes/no
 * questions on the console. The two functions do not call each other; answers come from a source
 * the caller passes in.
 */
#include "kovra-agent-util/server_probe.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "encoding/ascii.h"
#include "utils/httpsprobe/https_probe.h"

namespace kovra::agentutil {

Result<std::optional<crypto::Certificate>> ProbeServerCertificate(const std::string& url) {
  auto made = httpsprobe::NewHttpsProbe();
  if (!made) return std::unexpected(made.error());
  httpsprobe::HttpsProbe& probe = **made;
  if (auto st = probe.Probe(url); !st) {
    return Fail(fmt::format("Failed to probe Kovra server '{}': {}", url, st.error().Message()));
  }
  switch (probe.Status()) {
    case httpsprobe::HttpsProbeStatus::kOK:
      // A success that holds no certificate, which callers must tell apart from a failed Result.
      return std::optional<crypto::Certificate>();
    case httpsprobe::HttpsProbeStatus::kUnknownCA: {
      if (!probe.Certificate()) return Fail("Failed to parse Kovra server TLS certificate: no certificate\n");
      auto cert = crypto::Certificate::FromDer(*probe.Certificate());
      if (!cert) {
        return Fail(fmt::format("Failed to parse Kovra server TLS certificate: {}\n", cert.error().Message()));
      }
      return std::optional<crypto::Certificate>(*std::move(cert));
    }
    default:
      return Fail(fmt::format("Failed to probe Kovra server '{}' certificate", url));
  }
}

bool PromptYesNo(std::string_view question, const LineSource& answers) {
  for (;;) {
    fmt::print("{} Y/N: ", question);
    // The prompt has no newline, so without the flush it could stay buffered while the read waits.
    std::fflush(stdout);
    auto line = answers();
    if (!line) {
      fmt::print("\n");
      std::fflush(stdout);
      return false;
    }
    // " y " counts as Y, while "yes" matches neither letter and the question is asked again.
    const std::string answer = encoding::AsciiUpper(encoding::TrimAscii(*line));
    if (answer == "Y") return true;
    if (answer == "N") return false;
  }
}

}  // namespace kovra::agentutil

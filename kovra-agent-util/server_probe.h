// Probing a server before the user trusts it, shared by the tools that pin
// servers into the agent configuration file: which certificate to pin, and
// the Y/N question that confirms it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/x509.h"
#include "errors/error.h"

namespace kovra::agentutil {

// Probes the server at `url` (an endpoint as httpsprobe takes it). The result
// is the certificate to pin: the leaf the server showed when no trusted root
// vouches for it, or nullopt for a server the system trusts. Errors:
//   "Failed to probe Kovra server '<url>': <error>"
//   "Failed to parse Kovra server TLS certificate: <error>\n"
//   "Failed to probe Kovra server '<url>' certificate" (plain TCP, or nothing)
Result<std::optional<crypto::Certificate>> ProbeServerCertificate(const std::string& url);

// Where answers come from: one line per call, an error at the end of input.
using LineSource = std::function<Result<std::string>()>;

// Writes "<question> Y/N: " on standard output and reads a line until the
// trimmed, upper-cased answer is "Y" (true) or "N" (false). The end of the
// answers (or an input that cannot be read) counts as N: nobody is left to
// answer.
bool PromptYesNo(std::string_view question, const LineSource& answers);

}  // namespace kovra::agentutil

// The agent configuration file ("~/.kovra/agent.json"): the servers the user
// trusts, each with an optional pinned TLS certificate, and an optional
// signer identity. Read by the agents and rewritten by the control tools.
//
// Written form: two-blank indentation, keys in declaration order, "id" and
// "secret" always present, "trusted_servers" null when there are no servers,
// a line feed after the closing brace. The file may hold the signer secret:
// it is always written whole through a new 0600 file that replaces the old
// one, and its folder is made private (0700).
//
// Read form: any JSON object; keys match regardless of letter case, unknown
// keys are ignored, only the first JSON value of the file is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/x509.h"
#include "errors/error.h"
#include "utils/model/json_codec.h"

namespace kovra::agentutil {

struct TrustedServerConfiguration {
  std::string URL;      // base URL; identifies the server (exact text)
  std::string TlsCert;  // PEM "CERTIFICATE" block, or empty

  bool operator==(const TrustedServerConfiguration&) const = default;
  static constexpr std::string_view kJsonName = "TrustedServerConfiguration";
  static constexpr auto JsonFields() {
    using namespace model::json;
    return std::make_tuple(OmitEmpty("url", &TrustedServerConfiguration::URL),
                           OmitEmpty("tls_cert", &TrustedServerConfiguration::TlsCert));
  }
};

struct Configuration {
  std::string Id;      // signer identifier, usually empty
  std::string Secret;  // signer secret in Base64, usually empty; never shown
  // In the user's order; the first is the default server.
  std::vector<TrustedServerConfiguration> TrustedServers;

  // "id: '<id>' trusted_servers: '[{url cert} ...]'"; the secret is left out.
  std::string String() const;

  bool operator==(const Configuration&) const = default;
  static constexpr std::string_view kJsonName = "Configuration";
  static constexpr auto JsonFields() {
    using namespace model::json;
    return std::make_tuple(Tag("id", &Configuration::Id), Tag("secret", &Configuration::Secret),
                           Tag("trusted_servers", &Configuration::TrustedServers));
  }
};

// The open error of a file that does not exist ("no such file or
// directory"); ReadConfig wraps it as "open <path>: no such file or
// directory". Callers treat it as an empty configuration.
const Error& ErrNotExist();
inline bool IsNotExist(const Error& err) { return err.Is(ErrNotExist()); }

// Reads and decodes the file. Errors: the open or read error
// ("open <path>: permission denied"), or the JSON reader's error ("EOF" for
// an empty file).
Result<Configuration> ReadConfig(const std::string& path);
// Decodes the text of a configuration file.
Result<Configuration> ParseConfig(std::string_view text);
// The file's written form.
std::string FormatConfig(const Configuration& config);

// Creates the file's directory, then replaces the file whole with a new one
// of mode 0600 (platform/private_file.h): a failed write leaves the old file
// as it was, and a wider mode of the old file does not survive.
Status WriteConfig(const std::string& path, const Configuration& config);

// Creates the directory part of `path` (split at the last "/", or on
// Windows the last "\\" or "/") with every missing parent, mode 0700. A bare
// file name, or a directory that exists, is no error.
Status CreateConfigFileDir(const std::string& path);

// The first PEM block of the text, which must be a "CERTIFICATE" block
// ("Invalid pem data"); its first DER certificate ("Invalid certificate"
// when it holds none; a parse error as it comes).
Result<crypto::Certificate> DecodePEMCertificate(std::string_view pem);

// The summary the tools print for a server certificate:
//   "  Issuer\t...\n  Subject\t...\n  Serial\t...\n  Not Before\t...\n"
//   "  Not After\t...\n  Fingerprints\n    SHA1    \t...\n    SHA256  \t..."
// (no final line feed), or "  no certificate".
std::string CertificateInfo(const std::optional<crypto::Certificate>& cert);

}  // namespace kovra::agentutil

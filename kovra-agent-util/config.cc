/*
 * Converts the agent configuration between its file, its JSON text and the Configuration struct,
 * and decodes pinned certificates. ReadConfig passes the file's text to ParseConfig; WriteConfig
 * makes the folder, then stores what FormatConfig returns. Failures of the file and JSON layers
 * are passed up unchanged.
 */
#include "kovra-agent-util/config.h"

#include <fmt/format.h>

#include "crypto/pem.h"
#include "platform/private_file.h"

namespace kovra::agentutil {
namespace {

// The length of the DER element at the start of `der`, or 0 when it is not
// one complete element.
size_t derElementSize(std::span<const uint8_t> der) {
  if (der.size() < 2) return 0;
  size_t len = der[1];
  size_t header = 2;
  // With the high bit set, the low seven bits count the length bytes that follow. For 30 82 01 0A,
  // n is 2, len is 0x010A = 266 and header is 4, giving 270. A count of zero, the indefinite form,
  // is refused.
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > sizeof(size_t) || der.size() < 2 + n) return 0;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | der[2 + i];
    header += n;
  }
  // Compared by subtraction because header + len could overflow; header never exceeds the size
  // here.
  if (len > der.size() - header) return 0;
  return header + len;
}

}  // namespace

const Error& ErrNotExist() { return platform::ErrNotFound(); }

std::string Configuration::String() const {
  std::string servers = "[";
  for (size_t i = 0; i < TrustedServers.size(); ++i) {
    if (i > 0) servers += " ";
    servers += fmt::format("{{{} {}}}", TrustedServers[i].URL, TrustedServers[i].TlsCert);
  }
  servers += "]";
  return fmt::format("id: '{}' trusted_servers: '{}'", Id, servers);
}

Result<Configuration> ParseConfig(std::string_view text) {
  Result<model::json::Value> value = model::json::ParseFirst(text);
  if (!value) return std::unexpected(value.error());
  return model::json::FromValue<Configuration>(*value);
}

std::string FormatConfig(const Configuration& config) {
  return model::json::Dump(model::json::ToValue(config), 2) + "\n";
}

Result<Configuration> ReadConfig(const std::string& path) {
  Result<std::string> text = platform::ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseConfig(*text);
}

Status CreateConfigFileDir(const std::string& path) {
  size_t slash = path.find_last_of(platform::PathSeparators());
  // A bare file name has no directory part to create.
  if (slash == std::string::npos) return {};
  std::string dir = path.substr(0, slash);
  if (dir.empty()) return {};  // a file in the root directory
  return platform::MakePrivateDirectories(dir);
}

Status WriteConfig(const std::string& path, const Configuration& config) {
  // The folder has to exist before a file can be placed in it.
  if (Status s = CreateConfigFileDir(path); !s) return s;
  return platform::ReplacePrivateFile(path, FormatConfig(config));
}

Result<crypto::Certificate> DecodePEMCertificate(std::string_view pem) {
  // Only the first block counts; a broken block after it is no concern.
  Result<std::vector<crypto::PemBlock>> blocks = crypto::DecodePem(pem, 1);
  if (!blocks || blocks->empty() || blocks->front().label != "CERTIFICATE") {
    return Fail("Invalid pem data");
  }
  std::span<const uint8_t> der = blocks->front().bytes;
  if (der.empty()) return Fail("Invalid certificate");
  size_t size = derElementSize(der);
  // Bytes after the first DER element are cut off. When no complete element is found, the whole
  // block goes to the parser, so the error is the parser's own.
  return crypto::Certificate::FromDer(der.first(size == 0 ? der.size() : size));
}

}  // namespace kovra::agentutil

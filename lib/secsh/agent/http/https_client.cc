#include "secsh/agent/http/https_client.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "encoding/base64.h"
#include "secsh/agent/http/cookie_jar.h"

namespace kovra::agent::http {

namespace {

struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};

// The first well-formed PEM block of `text` (RFC 7468 framing; header lines
// such as "Proc-Type:" are skipped), or nullopt when there is none.
std::optional<PemBlock> decodeFirstPemBlock(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t type_start = pos + kBegin.size();
    pos = type_start;
    const std::size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) return std::nullopt;
    const std::string_view type = text.substr(type_start, type_end - type_start);
    if (type.find_first_of("\r\n") != std::string_view::npos) continue;
    std::size_t body_start = type_end + kDashes.size();
    if (body_start < text.size() && text[body_start] == '\r') ++body_start;
    if (body_start >= text.size() || text[body_start] != '\n') continue;
    ++body_start;
    const std::string end_line = "-----END " + std::string(type) + "-----";
    const std::size_t body_end = text.find(end_line, body_start);
    if (body_end == std::string_view::npos) continue;
    std::string_view body = text.substr(body_start, body_end - body_start);
    // Skip RFC 1421 header lines, which end at the first blank line.
    if (const std::size_t colon_line = body.find(':'); colon_line != std::string_view::npos) {
      const std::size_t blank = body.find("\n\n");
      const std::size_t blank_crlf = body.find("\r\n\r\n");
      if (blank != std::string_view::npos) {
        body.remove_prefix(blank + 2);
      } else if (blank_crlf != std::string_view::npos) {
        body.remove_prefix(blank_crlf + 4);
      } else {
        continue;
      }
    }
    std::string compact;
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
    }
    auto bytes = encoding::DecodeBase64(compact, encoding::Base64::kStd);
    if (!bytes) continue;
    return PemBlock{std::string(type), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace

AgentHttpsClient::AgentHttpsClient(std::string base_url, std::string user_agent, HttpClient follow,
                                   std::shared_ptr<AgentCookieJar> jar)
    : base_url_(std::move(base_url)),
      user_agent_(std::move(user_agent)),
      jar_(std::move(jar)),
      follow_(follow),
      no_follow_(follow.WithRedirects(false)) {}

AgentHttpsClient::~AgentHttpsClient() = default;

Result<std::shared_ptr<AgentHttpsClient>> NewAgentHttpsClient(std::string_view base_url,
                                                              std::string_view user_agent) {
  auto parsed = boost::urls::parse_uri_reference(base_url);
  if (!parsed) return Fail("parse \"" + std::string(base_url) + "\": " + parsed.error().message());
  // Passwords, tokens and cookies go to the server: never in clear. An
  // empty URL stays possible (a daemon without a server fails its calls).
  if (!base_url.empty() && parsed->scheme_id() != boost::urls::scheme::https) {
    return Fail(fmt::format("Invalid url '{}': only https:// is allowed", base_url));
  }
  auto jar = AgentCookieJar::New(base_url);
  if (!jar) return std::unexpected(jar.error());
  HttpClientOptions options;
  options.tls.groups = crypto::AgentTlsGroups();
  options.https_only = true;
  options.cookies = *jar;
  auto client = HttpClient::New(std::move(options), /*follow_redirects=*/true);
  if (!client) return std::unexpected(client.error());

  std::string trimmed(base_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return std::shared_ptr<AgentHttpsClient>(
      new AgentHttpsClient(std::move(trimmed), std::string(user_agent), std::move(*client), std::move(*jar)));
}

Status AgentHttpsClient::AddRootCA(std::span<const uint8_t> der) { return follow_.AddRootCA(der); }

Status AgentHttpsClient::AddRootCAFromData(std::string_view data) {
  auto pem = encoding::DecodeBase64(data, encoding::Base64::kStd);
  if (!pem) return std::unexpected(pem.error());
  std::string_view text(reinterpret_cast<const char*>(pem->data()), pem->size());
  auto block = decodeFirstPemBlock(text);
  if (!block) return Fail("Invalid PEM data");
  return AddRootCA(block->bytes);
}

Status AgentHttpsClient::AddRootCAFromFile(const std::string& path) {
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  std::ifstream in(clean, std::ios::binary);
  if (!in) return Fail("open " + clean + ": " + std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read " + clean + ": " + std::strerror(errno));

  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  if (AddRootCA(bytes)) return {};
  auto block = decodeFirstPemBlock(content);
  if (!block || block->type != "CERTIFICATE") return Fail("Invalid pem data");
  return AddRootCA(block->bytes);
}

std::optional<std::vector<std::vector<uint8_t>>> AgentHttpsClient::RootCAs() const { return follow_.RootCAs(); }

Result<std::string> AgentHttpsClient::ExportCookies() const { return jar_->ExportCookies(); }

Status AgentHttpsClient::ImportCookies(std::string_view text) { return jar_->ImportCookies(text); }

}  // namespace kovra::agent::http

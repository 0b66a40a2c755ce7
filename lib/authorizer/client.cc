/*
 * Asks the CA for identities that belong to a public key and has it sign data for a principal key.
 * Both calls turn their arguments into a JSON record with unpadded Base64, post it through one
 * helper that adds the authorizer's header, accept status 200 alone and decode the answer. The
 * identities conversions and the decoding of a signature are free functions, apart from the
 * network code. New settles scheme and host once for the life of a client, whose key cache is
 * handed to the decoding of identities answers.
 */
#include "authorizer/client.h"

#include <boost/url.hpp>
#include <fmt/format.h>
#include <map>
#include <tuple>

#include "encoding/base64.h"
#include "encoding/url_escape.h"
#include "secsh/certificate.h"
#include "secsh/openssh_certificate.h"
#include "secsh/public_key.h"
#include "secsh/x509_certificate.h"
#include "utils/logging/logger.h"
#include "utils/logging/std_log.h"
#include "utils/model/json_codec.h"

namespace kovra::authorizer {

namespace {

namespace json = model::json;
using encoding::Base64;

// ---- JSON bodies of the CA -----------------------------------------------

struct ApiIdentitiesRequest {
  // An empty host, user, service or role is left out of the body; public_key has no such rule and
  // is written regardless.
  std::string PublicKey, HostID, Hostname, Username, Service, RoleID;
  static constexpr std::string_view kJsonName = "ApiIdentitiesRequest";
  static constexpr auto JsonFields() {
    using R = ApiIdentitiesRequest;
    return std::make_tuple(json::Tag("public_key", &R::PublicKey), json::OmitEmpty("hostid", &R::HostID),
                           json::OmitEmpty("hostname", &R::Hostname), json::OmitEmpty("username", &R::Username),
                           json::OmitEmpty("service", &R::Service), json::OmitEmpty("roleid", &R::RoleID));
  }
};

// Type decides where the certificate is read from: "OpenSSH" uses Data, "X.509" uses Chain with
// one Base64 DER entry per certificate.
struct ApiSshCertificate {
  std::string Type, Data, DataString;
  std::vector<std::string> Chain;
  static constexpr std::string_view kJsonName = "ApiSshCertificate";
  static constexpr auto JsonFields() {
    using R = ApiSshCertificate;
    return std::make_tuple(json::Tag("type", &R::Type), json::Tag("data", &R::Data),
                           json::Tag("data_string", &R::DataString), json::Tag("chain", &R::Chain));
  }
};

// PublicKey is the Base64 key blob that gets decoded; ID, GroupID and Comment are attached to the
// resulting key.
struct ApiSshKey {
  std::string Type, ID, GroupID, Comment, PublicKey, PublicKeyString;
  int64_t Size = 0;
  static constexpr std::string_view kJsonName = "ApiSshKey";
  static constexpr auto JsonFields() {
    using R = ApiSshKey;
    return std::make_tuple(json::Tag("type", &R::Type), json::Tag("id", &R::ID), json::Tag("group_id", &R::GroupID),
                           json::Tag("comment", &R::Comment), json::Tag("public_key", &R::PublicKey),
                           json::Tag("public_key_string", &R::PublicKeyString), json::Tag("size", &R::Size));
  }
};

struct ApiIdentitiesResponse {
  std::vector<ApiSshCertificate> Certificates;
  std::vector<ApiSshKey> PrincipalKeys;
  std::string Passphrase;
  int64_t ResponseCode = 0;
  std::string Message;
  static constexpr std::string_view kJsonName = "ApiIdentitiesResponse";
  static constexpr auto JsonFields() {
    using R = ApiIdentitiesResponse;
    return std::make_tuple(json::Tag("certificates", &R::Certificates),
                           json::Tag("principal_keys", &R::PrincipalKeys), json::Tag("passphrase", &R::Passphrase),
                           json::Tag("response_code", &R::ResponseCode), json::Tag("message", &R::Message));
  }
};

// The key is spelled "publicKey" here but "public_key" in the identities bodies; these are wire
// names and must not be aligned.
struct ApiSignRequest {
  std::string ID, GroupID, PublicKey, Type, Data;
  static constexpr std::string_view kJsonName = "ApiSignRequest";
  static constexpr auto JsonFields() {
    using R = ApiSignRequest;
    return std::make_tuple(json::Tag("id", &R::ID), json::Tag("group_id", &R::GroupID),
                           json::Tag("publicKey", &R::PublicKey), json::Tag("type", &R::Type),
                           json::Tag("data", &R::Data));
  }
};

struct ApiSignResponse {
  std::string Signature;
  int64_t ResponseCode = 0;
  std::string Message;
  static constexpr std::string_view kJsonName = "ApiSignResponse";
  static constexpr auto JsonFields() {
    using R = ApiSignResponse;
    return std::make_tuple(json::Tag("signature", &R::Signature), json::Tag("response_code", &R::ResponseCode),
                           json::Tag("message", &R::Message));
  }
};

struct ApiErrorBody {
  std::string ErrorCode, ErrorMessage;
  static constexpr std::string_view kJsonName = "apiError";
  static constexpr auto JsonFields() {
    using R = ApiErrorBody;
    return std::make_tuple(json::Tag("error_code", &R::ErrorCode), json::Tag("error_message", &R::ErrorMessage));
  }
};

// The reason phrase of a status code, as a status line carries it.
std::string_view reasonPhrase(int status) {
  // Built once on first use. The views point at string literals, so they may outlive the call; an
  // unlisted status gives an empty view.
  static const std::map<int, std::string_view> phrases = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view() : it->second;
}

// The error of a non-200 answer: "code: message", the code, or the status line.
Error apiError(const agent::http::HttpResponse& response) {
  // Starts empty, so a body that is not JSON, such as a proxy's HTML page, is logged and ends in
  // the status line below.
  ApiErrorBody body;
  if (auto decoded = json::FromJson<ApiErrorBody>(response.body); decoded) {
    body = std::move(*decoded);
  } else {
    logging::Errorf("Failed to unmarshal response body: {}", decoded.error().Message());
  }
  if (!body.ErrorMessage.empty()) return Error::New(body.ErrorCode + ": " + body.ErrorMessage);
  if (!body.ErrorCode.empty()) return Error::New(body.ErrorCode);
  // A 503 reads "503 Service Unavailable"; a status without a listed phrase, such as 418, reads
  // just "418".
  std::string_view phrase = reasonPhrase(response.status);
  return Error::New(phrase.empty() ? fmt::format("{}", response.status) : fmt::format("{} {}", response.status, phrase));
}

// The order of this table, not the value of the bits, sets the order of the names in the query.
constexpr std::pair<uint32_t, std::string_view> kIdentityNames[] = {
    {kIdentityOpenSshCert, "openssh-cert"},    {kIdentitySshX509Cert, "ssh-x509-cert"},
    {kIdentityX509Cert, "x509-cert"},          {kIdentitySshPublicKey, "ssh-public-key"},
    {kIdentityRdpX509Cert, "rdp-x509-cert"},   {kIdentityPassphrase, "passphrase"},
    {kIdentityRdpPassphrase, "rdp-passphrase"}, {kIdentityOpenSshCertProxy, "openssh-cert-proxy"},
    {kIdentityOpenSshCertMitm, "openssh-cert-mitm"},
};

}  // namespace


// Reduces the endpoint to scheme, host and port, the prefix of the request URLs. Without a scheme,
// the port chooses it. A given HTTP client is used as it is; otherwise a new one is made for that
// address, and a failure to make it is returned.
Result<std::shared_ptr<Client>> Client::New(std::string_view endpoint, std::optional<agent::http::HttpClient> http) {
  std::string scheme;
  std::string host;
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    auto url = boost::urls::parse_uri(endpoint);
    if (!url) return Fail(url.error().message());
    // Keeps scheme, host and port and drops the rest, such as a path "/x" after "ca:8443".
    scheme = url->scheme() == "https" ? "https" : "http";
    host = url->encoded_host_and_port();
  } else {
    // The endpoint must hold a run of characters other than ":"; a ":" after
    // that run and at least one more character give the port.
    size_t start = endpoint.find_first_not_of(':');
    if (start == std::string_view::npos) return Fail("Malformed API endpoint");
    size_t end = endpoint.find(':', start);
    bool https = true;
    // A colon at the very end counts as no port, so "ca" and "ca:" both stay with https.
    if (end != std::string_view::npos && end + 1 < endpoint.size()) {
      std::string_view port = endpoint.substr(end + 1);
      // Nineteen digits at most keep stoull from throwing: the largest, 9999999999999999999, still
      // fits in 64 bits unsigned.
      if (port.size() > 19 || port.find_first_not_of("0123456789") != std::string_view::npos) {
        return Fail("Invalid port number");
      }
      // Ports ending in 443 select TLS: 443 and 8443 leave 443 and give https, 8080 leaves 80 and
      // gives http.
      https = std::stoull(std::string(port)) % 1000 == 443;
    }
    scheme = https ? "https" : "http";
    host = std::string(endpoint);
  }
  std::string ca_api = scheme + "://" + host;
  if (http) return std::shared_ptr<Client>(new Client(ca_api, *http, nullptr));
  auto own = agent::http::NewAgentHttpsClient(ca_api, "");
  if (!own) return std::unexpected(own.error());
  agent::http::HttpClient client = (*own)->HttpsClient();
  // The object that made the client is passed along with it; a client given by the caller comes
  // with a null pointer instead.
  return std::shared_ptr<Client>(new Client(ca_api, client, *own));
}

// Asks the authorizer for a header value per request and adds it to the caller's request object.
// If that fails, the request is not sent and the authorizer's error is returned. A null authorizer
// sends the request without the header.
Result<agent::http::HttpResponse> Client::httpDo(agent::http::HttpRequest& request, const Authorizer* authorizer) const {
  if (authorizer) {
    auto value = authorizer->Authorization();
    if (!value) return std::unexpected(value.error());
    request.headers.Add("Authorization", std::move(*value));
  }
  return http_.Do(request);
}

Result<IdentitiesRequest> ConvertIdentitiesRequest(uint32_t id_types, const secsh::PublicKey& public_key,
                                                   std::string_view host_id, std::string_view hostname,
                                                   std::string_view username, std::string_view service,
                                                   std::string_view role_id) {
  auto blob = public_key.Serialize();
  if (!blob) return std::unexpected(blob.error());
  ApiIdentitiesRequest record;
  record.PublicKey = encoding::EncodeBase64(*blob, Base64::kRawStd);
  record.HostID = host_id;
  record.Hostname = hostname;
  record.Username = username;
  record.Service = service;
  record.RoleID = role_id;

  std::string names;
  for (const auto& [bit, name] : kIdentityNames) {
    // Bits without a name in the table are passed over. With the OpenSSH certificate and
    // passphrase bits set, names becomes "openssh-cert,passphrase".
    if ((id_types & bit) == 0) continue;
    if (!names.empty()) names += ',';
    names += name;
  }
  IdentitiesRequest request;
  request.body = json::ToJson(record);
  // The query carries its own question mark, so that without names nothing is appended to the
  // path.
  if (!names.empty()) request.query = "?type=" + encoding::QueryEscape(names);
  return request;
}

// Decodes the CA's answer as a whole: the first bad certificate or key returns an error and drops
// what was already converted. Certificates are tied to the public key that was asked about, while
// principal keys keep the id, group and comment the CA gave them.
Result<IdentitiesResponse> ConvertIdentitiesResponse(std::string_view body, const secsh::PublicKey& public_key,
                                                     secsh::PublicKeyCache* keys) {
  auto decoded = json::FromJson<ApiIdentitiesResponse>(body);
  if (!decoded) return std::unexpected(decoded.error());
  IdentitiesResponse out;
  for (const auto& cert : decoded->Certificates) {
    if (cert.Type == "X.509") {
      std::vector<secsh::Bytes> chain;
      for (const auto& entry : cert.Chain) {
        auto der = encoding::DecodeBase64(entry, Base64::kRawStd);
        if (!der) return std::unexpected(der.error());
        chain.push_back(std::move(*der));
      }
      auto made = secsh::MakeX509Certificate(
          chain, public_key.ID(), fmt::format("X.509 certificate for public key '{}'", public_key.Comment()));
      if (!made) return std::unexpected(made.error());
      out.Certificates.push_back(std::move(*made));
    } else if (cert.Type == "OpenSSH") {
      auto blob = encoding::DecodeBase64(cert.Data, Base64::kRawStd);
      if (!blob) return std::unexpected(blob.error());
      auto made = secsh::DecodeOpenSshCertificate(
          *blob, public_key.ID(), public_key.GroupID(),
          fmt::format("OpenSSH certificate for public key '{}'", public_key.Comment()), keys);
      if (!made) return std::unexpected(made.error());
      out.Certificates.push_back(std::move(*made));
    } else {
      // A new certificate type therefore fails the whole answer rather than being skipped.
      return Fail(fmt::format("Unknown certificate type: {}", cert.Type));
    }
  }
  for (const auto& key : decoded->PrincipalKeys) {
    auto blob = encoding::DecodeBase64(key.PublicKey, Base64::kRawStd);
    if (!blob) return std::unexpected(blob.error());
    // With a cache the decoding goes through it; a null pointer is allowed and decodes the blob
    // directly.
    auto decoded_key = keys != nullptr ? keys->Decode(*blob, key.ID, key.GroupID, key.Comment)
                                       : secsh::DecodePublicKey(*blob, key.ID, key.GroupID, key.Comment);
    if (!decoded_key) return std::unexpected(decoded_key.error());
    out.PrincipalKeys.push_back(PrincipalKey{key.ID, key.GroupID, std::move(*decoded_key)});
  }
  // An empty passphrase is treated as none and not copied to the result.
  if (!decoded->Passphrase.empty()) out.Passphrase = decoded->Passphrase;
  return out;
}

Result<IdentitiesResponse> Client::GetIdentities(uint32_t id_types, const Authorizer* authorizer,
                                                 const secsh::PublicKey& public_key, std::string_view host_id,
                                                 std::string_view hostname, std::string_view username,
                                                 std::string_view service, std::string_view role_id) const {
  auto converted = ConvertIdentitiesRequest(id_types, public_key, host_id, hostname, username, service, role_id);
  if (!converted) return std::unexpected(converted.error());
  agent::http::HttpRequest request;
  request.method = "POST";
  request.url = ca_api_ + "/authorizer/api/v1/ca/authorize" + converted->query;
  request.headers.Set("Content-Type", "application/json");
  request.body = std::move(converted->body);
  auto response = httpDo(request, authorizer);
  if (!response) return std::unexpected(response.error());
  // Other success codes such as 204 are errors too, as the decoding needs a body.
  if (response->status != 200) return std::unexpected(apiError(*response));
  return ConvertIdentitiesResponse(response->body, public_key, keys_.get());
}

// Sends the data itself, in Base64, along with the signature type; nothing is hashed here. The
// group id goes in the path, the key id in the query, and both again in the body.
Result<std::vector<uint8_t>> Client::SignWithPrincipalKey(std::string_view id, std::string_view group_id,
                                                           const secsh::PublicKey& principal_key,
                                                           std::string_view signature_type,
                                                           std::span<const uint8_t> data,
                                                           const Authorizer* authorizer) const {
  auto blob = principal_key.Serialize();
  if (!blob) return std::unexpected(blob.error());
  ApiSignRequest record;
  record.ID = id;
  record.GroupID = group_id;
  record.PublicKey = encoding::EncodeBase64(*blob, Base64::kRawStd);
  record.Type = signature_type;
  record.Data = encoding::EncodeBase64(data, Base64::kRawStd);

  agent::http::HttpRequest request;
  request.method = "POST";
  // The URL-safe Base64 alphabet has no slash, so a group id with arbitrary bytes stays one path
  // segment.
  request.url = ca_api_ + "/authorizer/api/v1/principals/" +
                encoding::PathEscape(encoding::EncodeBase64(group_id, Base64::kRawUrl)) + "/sign?key_id=" +
                encoding::QueryEscape(id);
  request.headers.Set("Content-Type", "application/json");
  request.body = json::ToJson(record);
  auto response = httpDo(request, authorizer);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(apiError(*response));
  return ConvertSignResponse(response->body);
}

Result<std::vector<uint8_t>> ConvertSignResponse(std::string_view body) {
  auto decoded = json::FromJson<ApiSignResponse>(body);
  if (!decoded) return std::unexpected(decoded.error());
  // Checked before decoding, because empty Base64 text could otherwise pass as a signature of zero
  // bytes.
  if (decoded->Signature.empty()) return Fail("CA didn't return signature");
  auto signature = encoding::DecodeBase64(decoded->Signature, Base64::kRawStd);
  if (!signature) return std::unexpected(signature.error());
  return std::move(*signature);
}

}  // namespace kovra::authorizer

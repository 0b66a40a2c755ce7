// Client: the server's authorizer service (the CA) as the agents use it.
//
//   GetIdentities         certificates and principal public keys for the
//                         agent's ephemeral key (POST .../ca/authorize)
//   SignWithPrincipalKey  an SSH signature made by the CA with a principal
//                         key it keeps (POST .../principals/<group>/sign)
//
// Each request is authorized by the Authorizer given with the call; a Sign
// failure stops the call before anything is sent. A Client holds no per-call
// state: calls may overlap on any number of threads.
//
// Ownership: shares the HTTP client (and so the connection pool, trust roots
// and cookies) of the program's AgentHttpsClient.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authorizer/authorizer.h"
#include "authorizer/identity_type.h"
#include "errors/error.h"
#include "secsh/agent/http/https_client.h"
#include "secsh/public_key_cache.h"

namespace kovra::secsh {
class Certificate;
class PublicKey;
}  // namespace kovra::secsh

namespace kovra::authorizer {

// A principal key the CA offers: its labels and its public half (labelled
// with the same id and group id, and the CA's comment).
struct PrincipalKey {
  std::string ID;
  std::string GroupID;
  std::shared_ptr<const secsh::PublicKey> PublicKey;
};

struct IdentitiesResponse {
  std::vector<std::shared_ptr<const secsh::Certificate>> Certificates;
  std::vector<PrincipalKey> PrincipalKeys;
  std::string Passphrase;
};

// The identities request as sent: JSON body and query ("" or "?type=...").
struct IdentitiesRequest {
  std::string body;
  std::string query;
};

class Client {
 public:
  // `endpoint` is a URL ("https://host:8443/api/authorizer/v1"; its path is
  // dropped) or "host[:port]" (https without a port or for a port of 443
  // modulo 1000, else http). Errors: the URL parse error, "Malformed API
  // endpoint", "Invalid port number". With `http` the calls share that
  // client (the programs always pass their server client); without it the
  // client makes an HTTPS client of its own for the root.
  static Result<std::shared_ptr<Client>> New(std::string_view endpoint,
                                             std::optional<agent::http::HttpClient> http);

  // "<scheme>://<host[:port]>", the root every call goes to.
  const std::string& CaApi() const { return ca_api_; }

  Result<IdentitiesResponse> GetIdentities(uint32_t id_types, const Authorizer* authorizer,
                                           const secsh::PublicKey& public_key, std::string_view host_id,
                                           std::string_view hostname, std::string_view username,
                                           std::string_view service, std::string_view role_id) const;

  // The CA's SSH signature blob (string type name, string raw signature).
  Result<std::vector<uint8_t>> SignWithPrincipalKey(std::string_view id, std::string_view group_id,
                                                    const secsh::PublicKey& principal_key,
                                                    std::string_view signature_type,
                                                    std::span<const uint8_t> data,
                                                    const Authorizer* authorizer) const;

 private:
  Client(std::string ca_api, agent::http::HttpClient http, std::shared_ptr<agent::http::AgentHttpsClient> own)
      : ca_api_(std::move(ca_api)),
        http_(std::move(http)),
        own_(std::move(own)),
        keys_(std::make_unique<secsh::PublicKeyCache>()) {}

  Result<agent::http::HttpResponse> httpDo(agent::http::HttpRequest& request, const Authorizer* authorizer) const;

  std::string ca_api_;
  agent::http::HttpClient http_;
  std::shared_ptr<agent::http::AgentHttpsClient> own_;  // set when no client was given
  // The CA's key and the principal keys, the same in answer after answer.
  std::unique_ptr<secsh::PublicKeyCache> keys_;
};

// NewClient as the other clients name it.
inline Result<std::shared_ptr<Client>> NewClient(std::string_view endpoint,
                                                 std::optional<agent::http::HttpClient> http) {
  return Client::New(endpoint, std::move(http));
}

// The request of GetIdentities, or the error of the key's blob.
Result<IdentitiesRequest> ConvertIdentitiesRequest(uint32_t id_types, const secsh::PublicKey& public_key,
                                                   std::string_view host_id, std::string_view hostname,
                                                   std::string_view username, std::string_view service,
                                                   std::string_view role_id);

// Decodes an identities answer (JSON text) for the agent's key; any base64,
// JSON, key or certificate error fails the whole conversion. With `keys` the
// principal keys and the CA's key come from (and stay in) that cache.
Result<IdentitiesResponse> ConvertIdentitiesResponse(std::string_view body, const secsh::PublicKey& public_key,
                                                     secsh::PublicKeyCache* keys = nullptr);

// Decodes a sign answer (JSON text) to the CA's SSH signature blob: "CA
// didn't return signature" when it has none, else the JSON or base64 error.
Result<std::vector<uint8_t>> ConvertSignResponse(std::string_view body);

}  // namespace kovra::authorizer

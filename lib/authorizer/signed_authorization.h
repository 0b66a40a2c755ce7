// SignedAuthorization: the record that a "Bearer" header of a CA request
// carries, as compact JSON in unpadded standard Base64.
//
// The agent fills only Token (the user's OAuth access token); a gateway fills
// the account fields and SignerID and signs the record with its signer secret
// (HMAC-SHA256 over Serialize(), stored unpadded-Base64 in Signature).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kovra::authorizer {

struct SignedAuthorization {
  int64_t UID = -1;          // "uid"; travels as 4 bytes in the signed form
  uint64_t Created = 0;      // "created": milliseconds since 1970-01-01 UTC
  std::string Username;      // "username"
  std::string UsernameSource;    // "usernameSource"
  std::string UsernameSourceID;  // "usernameSourceId"
  std::string Hostname;          // "hostname"
  std::string TargetUsername;    // "targetUsername"
  std::string TargetHostname;    // "targetHostname"
  std::vector<std::string> Addresses;  // "addresses"
  std::string SignerID;      // "signerId"
  std::string Signature;     // "signature"; not part of the signed form
  std::string Token;         // "token"
  std::string ServiceToken;  // "serviceToken"

  // The bytes the HMAC covers: every field but Signature, ordered by JSON key;
  // texts as SSH strings (absent when empty), Created as 8 bytes and UID as 4
  // bytes big-endian, Addresses as one SSH string of SSH strings.
  std::vector<uint8_t> Serialize() const;
  // HMAC-SHA256 of Serialize() under `secret`.
  std::vector<uint8_t> ComputeSignature(std::span<const uint8_t> secret) const;
  // Sets Signature to ComputeSignature(secret) in unpadded standard Base64.
  void Sign(std::span<const uint8_t> secret);

  // Compact JSON, keys in field order, empty optional fields left out.
  std::string ToJSON() const;
  // "Bearer " and the unpadded standard Base64 of ToJSON().
  std::string BearerHeader() const;
};

// Milliseconds since 1970-01-01 UTC, now.
uint64_t NowMillis();

}  // namespace kovra::authorizer

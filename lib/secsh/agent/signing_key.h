// The keys an agent signs with: the ephemeral RSA key (signed locally) and
// the principal keys whose signatures the CA makes (SshProxyKey).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authorizer/authorizer.h"
#include "crypto/rsa.h"
#include "errors/error.h"
#include "secsh/public_key.h"

namespace kovra::agent {

class Agent;

class SigningKey {
 public:
  virtual ~SigningKey() = default;
  virtual secsh::PublicKeyPtr GetPublicKey() const = 0;
  // The SSH signature blob (string name, string raw signature) for the
  // requested signature type name ("" means the key's own type).
  virtual Result<std::vector<uint8_t>> SignSsh(std::string_view type, std::span<const uint8_t> data) const = 0;
};

// The signature algorithm and blob name for a key type and a requested name:
// "SHA1withRSA", "SHA256withRSA", "SHA512withRSA", "SHA2withECDSA",
// "SHA2withEd25519" or "SHA1withDSA". Errors: "Unsupported key type %s",
// "Key %s does not support signature type %s".
struct SignatureChoice {
  std::string algorithm;
  std::string name;
};
Result<SignatureChoice> ChooseSignature(std::string_view key_type, std::string_view requested);

// An RSA key held in memory, labelled with id, group id and comment.
class RsaSigningKey final : public SigningKey {
 public:
  // A new key of `bits` bits.
  static Result<std::shared_ptr<RsaSigningKey>> Generate(int bits, std::string id, std::string group_id,
                                                         std::string comment);
  secsh::PublicKeyPtr GetPublicKey() const override { return public_; }
  Result<std::vector<uint8_t>> SignSsh(std::string_view type, std::span<const uint8_t> data) const override;
  // "2048 SHA256:... comment"
  std::string String() const;

 private:
  RsaSigningKey(crypto::RsaPrivateKey key, secsh::PublicKeyPtr pub) : key_(std::move(key)), public_(std::move(pub)) {}
  crypto::RsaPrivateKey key_;
  secsh::PublicKeyPtr public_;
};

// A principal key that lives on the server: the CA signs with it on behalf
// of the authorizer of the identities answer that listed it. Holds its own
// copy of the agent so that it keeps the CA client it was made with.
class SshProxyKey final : public SigningKey {
 public:
  SshProxyKey(std::shared_ptr<const Agent> agent, std::shared_ptr<const authorizer::Authorizer> authorizer,
              std::string id, std::string group_id, secsh::PublicKeyPtr public_key)
      : agent_(std::move(agent)),
        authorizer_(std::move(authorizer)),
        id_(std::move(id)),
        groupID_(std::move(group_id)),
        publicKey_(std::move(public_key)) {}

  secsh::PublicKeyPtr GetPublicKey() const override { return publicKey_; }
  Result<std::vector<uint8_t>> SignSsh(std::string_view type, std::span<const uint8_t> data) const override;
  // "Sign not supported": the CA signs whole data, never a bare digest.
  Status Sign() const;
  // The raw signature the CA makes for `algorithm` over `data`.
  Result<std::vector<uint8_t>> SignData(std::string_view algorithm, std::span<const uint8_t> data) const;

 private:
  std::shared_ptr<const Agent> agent_;
  std::shared_ptr<const authorizer::Authorizer> authorizer_;
  std::string id_;
  std::string groupID_;
  secsh::PublicKeyPtr publicKey_;
};

}  // namespace kovra::agent

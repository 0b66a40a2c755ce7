// SshProxyKey: a principal key that lives on the server. The CA signs with it
// on behalf of the authorizer of the identities answer that listed it; the
// agent files one per listed principal key in the connection's Context.
#pragma once

#include <memory>
#include <string>

#include "authorizer/authorizer.h"
#include "secsh/private_key.h"

namespace kovra::agent {

class Agent;

class SshProxyKey final : public secsh::PrivateKey {
 public:
  // `agent` is the agent that built the identities answer; the key keeps it
  // (and so its CA client and handlers) for as long as the key lives.
  SshProxyKey(std::shared_ptr<const Agent> agent, std::shared_ptr<const authorizer::Authorizer> authorizer,
              std::string id, std::string group_id, secsh::PublicKeyPtr public_key)
      : agent_(std::move(agent)),
        authorizer_(std::move(authorizer)),
        id_(std::move(id)),
        group_id_(std::move(group_id)),
        public_key_(std::move(public_key)) {}

  Result<secsh::NativePublicKey> Public() const override { return public_key_->Native(); }
  secsh::PublicKeyPtr GetPublicKey() const override { return public_key_; }
  // Always "Sign not supported": the CA signs whole data, never a digest.
  Result<secsh::Bytes> Sign(secsh::ByteView digest, const secsh::SignerOptions& opts) const override;
  // The raw signature the CA makes with the principal key: the SSH type is
  // "rsa-sha2-256" / "rsa-sha2-512" for the SHA-2 RSA schemes, else the key's
  // own type. A failing login check calls the agent's login error handler
  // and goes on; the CA's refusal is returned.
  Result<secsh::Bytes> SignData(secsh::SignatureAlgorithm alg, secsh::ByteView data) const override;

 private:
  std::shared_ptr<const Agent> agent_;
  std::shared_ptr<const authorizer::Authorizer> authorizer_;
  std::string id_;
  std::string group_id_;
  secsh::PublicKeyPtr public_key_;
};

}  // namespace kovra::agent

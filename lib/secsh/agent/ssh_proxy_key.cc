/*
 * Signs by sending the whole data to the CA, after mapping the algorithm to an SSH type name, and
 * unwraps the returned blob to the raw signature.
 */
#include "secsh/agent/ssh_proxy_key.h"

#include "secsh/agent/agent.h"
#include "secsh/sign_ssh.h"
#include "utils/logging/std_log.h"

namespace kovra::agent {

Result<secsh::Bytes> SshProxyKey::Sign(secsh::ByteView, const secsh::SignerOptions&) const {
  return Fail("Sign not supported");
}

Result<secsh::Bytes> SshProxyKey::SignData(secsh::SignatureAlgorithm alg, secsh::ByteView data) const {
  const std::string type = secsh::SshSignatureTypeFor(alg, *public_key_);
  const Agent::Options& options = agent_->options();
  // The handler is optional, so it is tested before use; it gets the error, and signing carries on
  // either way.
  if (auto st = agent_->CheckAuthorizerLoginStatus(authorizer_.get()); !st && options.LoginError) {
    options.LoginError(st.error());
  }
  stdlog::Printf("Calling CA to sign with principal key '{}:{}' signature type '{}'\n", group_id_, id_, type);
  auto blob = options.ApiClient->SignWithPrincipalKey(id_, group_id_, *public_key_, type, data, authorizer_.get());
  if (!blob) return std::unexpected(blob.error());
  return secsh::RawSignatureFromBlob(*blob);
}

}  // namespace kovra::agent

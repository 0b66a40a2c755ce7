/*
 * Turns a requested SSH signature type into an algorithm and a blob name, then signs either with
 * an RSA key in memory or through a call to the CA. Both SignSsh methods take the same path:
 * ChooseSignature runs first, so an unsuitable type fails before anything is signed, then the raw
 * signature is made, then Blob wraps it under the chosen name. Only the middle step differs, the
 * proxy key going through SignData.
 */
#include "secsh/agent/signing_key.h"

#include <fmt/format.h>

#include "secsh/agent/agent.h"
#include "secsh/buffer.h"
#include "secsh/key_types.h"
#include "utils/logging/std_log.h"

namespace kovra::agent {
namespace {

// The extra 8 bytes hold two four-byte length fields: a 12-byte name and a 256-byte signature need
// 12 + 256 + 8 = 276 bytes.
Result<std::vector<uint8_t>> Blob(std::string_view name, std::span<const uint8_t> raw) {
  secsh::Writer w(name.size() + raw.size() + 8);
  secsh::EncodeData(w, name);
  secsh::EncodeData(w, raw);
  return w.Take();
}

}  // namespace

Result<SignatureChoice> ChooseSignature(std::string_view key_type, std::string_view requested) {
  auto refuse = [&] {
    return Fail(fmt::format("Key {} does not support signature type {}", key_type, requested));
  };
  // An empty request falls back to the key's type, so the name in the blob is not empty for a
  // known key type.
  const std::string own(requested.empty() ? key_type : requested);
  if (key_type == secsh::kKeyTypeRsa) {
    if (requested.empty() || requested == "ssh-rsa") return SignatureChoice{"SHA1withRSA", "ssh-rsa"};
    if (requested == secsh::kX509SshRsa || requested == secsh::kX509SignRsa) {
      return SignatureChoice{"SHA1withRSA", own};
    }
    // Several names share one algorithm, but the blob keeps the one asked for: "rsa2048-sha256"
    // gives SHA256withRSA under the name "rsa2048-sha256".
    if (requested == "rsa-sha2-256" || requested == "rsa2048-sha256" || requested == secsh::kX509SignRsaSha256) {
      return SignatureChoice{"SHA256withRSA", own};
    }
    if (requested == "rsa-sha2-512" || requested == secsh::kX509SignRsaSha512) {
      return SignatureChoice{"SHA512withRSA", own};
    }
    return refuse();
  }
  if (key_type == secsh::kKeyTypeEd25519) {
    if (requested.empty() || requested == key_type) return SignatureChoice{"SHA2withEd25519", own};
    return refuse();
  }
  if (key_type.starts_with(secsh::kEcdsaTypePrefix)) {
    if (requested.empty() || requested == key_type || requested == secsh::kX509EcdsaP256 ||
        requested == secsh::kX509EcdsaP384 || requested == secsh::kX509EcdsaP521) {
      return SignatureChoice{"SHA2withECDSA", own};
    }
    return refuse();
  }
  if (key_type == secsh::kKeyTypeDsa) {
    if (requested.empty() || requested == key_type) return SignatureChoice{"SHA1withDSA", own};
    return refuse();
  }
  return Fail(fmt::format("Unsupported key type {}", key_type));
}

Result<std::shared_ptr<RsaSigningKey>> RsaSigningKey::Generate(int bits, std::string id, std::string group_id,
                                                               std::string comment) {
  auto key = crypto::RsaPrivateKey::Generate(bits);
  if (!key) return std::unexpected(key.error());
  // The public half must be built here, before the next statement moves the private key away.
  auto pub = secsh::MakeRsaPublicKey(key->Public().E(), key->Public().N(), std::move(id), std::move(group_id),
                                     std::move(comment));
  return std::shared_ptr<RsaSigningKey>(new RsaSigningKey(std::move(*key), std::move(pub)));
}

Result<std::vector<uint8_t>> RsaSigningKey::SignSsh(std::string_view type, std::span<const uint8_t> data) const {
  auto choice = ChooseSignature(public_->Type(), type);
  if (!choice) return std::unexpected(choice.error());
  // SHA-1 stands for the remaining RSA choice, SHA1withRSA, which an empty type also selects.
  crypto::DigestAlgorithm digest = crypto::DigestAlgorithm::kSha1;
  if (choice->algorithm == "SHA256withRSA") digest = crypto::DigestAlgorithm::kSha256;
  if (choice->algorithm == "SHA512withRSA") digest = crypto::DigestAlgorithm::kSha512;
  auto raw = key_.Sign(digest, data);
  if (!raw) return std::unexpected(raw.error());
  return Blob(choice->name, *raw);
}

std::string RsaSigningKey::String() const {
  return fmt::format("{} {} {}", key_.Bits(), secsh::Fingerprint(*public_), public_->Comment());
}

Status SshProxyKey::Sign() const { return Fail("Sign not supported"); }

Result<std::vector<uint8_t>> SshProxyKey::SignData(std::string_view algorithm, std::span<const uint8_t> data) const {
  std::string type;
  // The CA is asked by SSH type, not by algorithm name. A request for "rsa2048-sha256" arrives as
  // SHA256withRSA and goes out as "rsa-sha2-256"; SignSsh then puts the requested name back on the
  // blob.
  if (algorithm == "SHA256withRSA") {
    type = "rsa-sha2-256";
  } else if (algorithm == "SHA512withRSA") {
    type = "rsa-sha2-512";
  } else {
    type = publicKey_->Type();
  }
  const Agent::Options& options = agent_->options();
  // A failed check is only reported, if a handler is set; the CA call still follows and its result
  // decides.
  if (auto st = Agent::CheckAuthorizerLoginStatus(authorizer_.get()); !st && options.LoginError) {
    options.LoginError(st.error());
  }
  stdlog::Printf("Calling CA to sign with principal key '{}:{}' signature type '{}'\n", groupID_, id_, type);
  auto blob = options.ApiClient->SignWithPrincipalKey(id_, groupID_, *publicKey_, type, data, authorizer_.get());
  if (!blob) return std::unexpected(blob.error());
  secsh::Reader r{secsh::ByteView(*blob)};
  // The name is read just to step over it, since the caller adds its own.
  auto name = r.ReadStringView();
  if (!name) return std::unexpected(name.error());
  auto raw = r.ReadString();
  if (!raw) return std::unexpected(raw.error());
  return std::move(*raw);
}

Result<std::vector<uint8_t>> SshProxyKey::SignSsh(std::string_view type, std::span<const uint8_t> data) const {
  auto choice = ChooseSignature(publicKey_->Type(), type);
  if (!choice) return std::unexpected(choice.error());
  auto raw = SignData(choice->algorithm, data);
  if (!raw) return std::unexpected(raw.error());
  return Blob(choice->name, *raw);
}

}  // namespace kovra::agent

/*
 * Makes SSH signature blobs and takes them apart again. SignSsh hands the key's type and the
 * requested name to choose, which settles both the scheme passed to SignData and the name written
 * in front of the raw signature. The decision depends on the public key's type alone, so it works
 * for a PrivateKey however that key signs.
 */
#include "secsh/sign_ssh.h"

#include <fmt/format.h>

#include "secsh/key_types.h"

namespace kovra::secsh {
namespace {

struct Choice {
  SignatureAlgorithm alg;
  // A view that owns nothing: it points at a constant, the caller's requested name or the key's
  // type, and must not outlive them.
  std::string_view name;  // the name in the blob
};

Error unsupported(std::string_view key_type, std::string_view requested) {
  return Error::New(fmt::format("Key {} does not support signature type {}", key_type, requested));
}

Result<Choice> choose(std::string_view key_type, std::string_view requested) {
  if (key_type == kKeyTypeRsa) {
    if (requested.empty() || requested == kKeyTypeRsa) return Choice{SignatureAlgorithm::kSha1WithRsa, kKeyTypeRsa};
    if (requested == kX509SshRsa || requested == kX509SignRsa) {
      return Choice{SignatureAlgorithm::kSha1WithRsa, requested};
    }
    if (requested == kSigRsaSha256 || requested == kSigRsa2048Sha256 || requested == kX509SignRsaSha256) {
      return Choice{SignatureAlgorithm::kSha256WithRsa, requested};
    }
    if (requested == kSigRsaSha512 || requested == kX509SignRsaSha512) {
      return Choice{SignatureAlgorithm::kSha512WithRsa, requested};
    }
    return std::unexpected(unsupported(key_type, requested));
  }
  if (key_type == kKeyTypeEd25519) {
    if (requested.empty() || requested == kKeyTypeEd25519) {
      return Choice{SignatureAlgorithm::kSha2WithEd25519, kKeyTypeEd25519};
    }
    return std::unexpected(unsupported(key_type, requested));
  }
  if (key_type.starts_with(kEcdsaTypePrefix)) {
    if (requested.empty()) return Choice{SignatureAlgorithm::kSha2WithEcdsa, key_type};
    // An X.509 name for another curve is accepted as well; it changes the name in the blob, not
    // the scheme.
    if (requested == key_type || requested == kX509EcdsaP256 || requested == kX509EcdsaP384 ||
        requested == kX509EcdsaP521) {
      return Choice{SignatureAlgorithm::kSha2WithEcdsa, requested};
    }
    return std::unexpected(unsupported(key_type, requested));
  }
  if (key_type == kKeyTypeDsa) {
    if (requested.empty() || requested == kKeyTypeDsa) return Choice{SignatureAlgorithm::kSha1WithDsa, kKeyTypeDsa};
    return std::unexpected(unsupported(key_type, requested));
  }
  return Fail(fmt::format("Unsupported key type {}", key_type));
}

}  // namespace

Result<Bytes> SignSsh(const PrivateKey& key, std::string_view signature_type, ByteView data) {
  // Must stay alive until the blob is written, because choice->name may point into this key's type
  // string.
  const PublicKeyPtr pub = key.GetPublicKey();
  if (!pub) return Fail("Unsupported key type ");
  auto choice = choose(pub->Type(), signature_type);
  if (!choice) return std::unexpected(choice.error());
  auto raw = key.SignData(choice->alg, data);
  if (!raw) return std::unexpected(raw.error());
  // The 8 covers two four-byte lengths: "ssh-rsa" with a 256-byte signature needs 8 + 7 + 256 =
  // 271 bytes.
  Writer w(8 + choice->name.size() + raw->size());
  w.WriteString(choice->name);
  w.WriteString(*raw);
  return w.Take();
}

std::string SshSignatureTypeFor(SignatureAlgorithm alg, const PublicKey& key) {
  switch (alg) {
    case SignatureAlgorithm::kSha256WithRsa: return std::string(kSigRsaSha256);
    case SignatureAlgorithm::kSha512WithRsa: return std::string(kSigRsaSha512);
    default: return key.Type();
  }
}

Result<Bytes> RawSignatureFromBlob(ByteView blob) {
  Reader r(blob);
  if (auto name = r.ReadStringView(); !name) return std::unexpected(name.error());
  return r.ReadString();
}

}  // namespace kovra::secsh

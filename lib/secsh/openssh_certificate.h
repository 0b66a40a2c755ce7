// OpenSSH certificates (PROTOCOL.certkeys) for RSA, DSA and ECDSA keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "secsh/buffer.h"
#include "secsh/certificate.h"
#include "secsh/public_key.h"

namespace kovra::secsh {

class PublicKeyCache;

// One critical option or extension. On the wire: string name, then a string
// whose content is zero or more strings (the Data elements).
struct CertificateOption {
  std::string Name;
  std::vector<std::string> Data;
  friend bool operator==(const CertificateOption&, const CertificateOption&) = default;
};

class OpenSshCertificate final : public Certificate {
 public:
  using Seconds = std::chrono::sys_seconds;

  struct Fields {
    std::string KeyType;
    Bytes Nonce;
    PublicKeyPtr Key;  // the certified key
    int64_t Serial = 0;
    int32_t CertType = 0;  // 1 user, 2 host
    std::string KeyId;
    std::vector<std::string> ValidPrincipals;
    Seconds ValidAfter{};   // signed seconds since 1970; all ones is -1
    Seconds ValidBefore{};
    std::vector<CertificateOption> CriticalOptions;
    std::vector<CertificateOption> Extensions;
    PublicKeyPtr SignatureKey;  // the CA's key
    Bytes Signature;            // the CA's signature blob
  };

  // `fields.Key` and `fields.SignatureKey` must be set.
  static Result<std::shared_ptr<const OpenSshCertificate>> Make(Fields fields);

  const Fields& fields() const { return f_; }
  const std::string& KeyType() const { return f_.KeyType; }
  const Bytes& Nonce() const { return f_.Nonce; }
  int64_t Serial() const { return f_.Serial; }
  int32_t CertType() const { return f_.CertType; }
  const std::string& KeyId() const { return f_.KeyId; }
  const std::vector<std::string>& ValidPrincipals() const { return f_.ValidPrincipals; }
  Seconds ValidAfter() const { return f_.ValidAfter; }
  Seconds ValidBefore() const { return f_.ValidBefore; }
  const std::vector<CertificateOption>& CriticalOptions() const { return f_.CriticalOptions; }
  const std::vector<CertificateOption>& Extensions() const { return f_.Extensions; }
  const PublicKeyPtr& SignatureKey() const { return f_.SignatureKey; }
  const Bytes& Signature() const { return f_.Signature; }

  // One line per option: "name", or "name=data1,data2".
  std::vector<std::string> CriticalOptionsStringArray() const;
  std::vector<std::string> ExtensionsStringArray() const;

  // The inner key; never fails.
  Result<PublicKeyPtr> PublicKey() const override { return f_.Key; }
  // The canonical blob; fails for an inner key without a certificate form
  // (Ed25519: "Not implemented"). An empty signature is left out.
  Result<Bytes> Serialize() const override;
  std::string String() const override;
  const std::string& Type() const override { return f_.KeyType; }

  explicit OpenSshCertificate(Fields fields) : f_(std::move(fields)) {}

 private:
  Fields f_;
};

// Decodes a certificate blob; id, groupID and comment label the inner key.
// The signature and the validity are not checked. With `ca_keys` the CA's
// key is taken from (and kept in) that cache.
Result<std::shared_ptr<const OpenSshCertificate>> DecodeOpenSshCertificate(ByteView blob,
                                                                           std::string id,
                                                                           std::string group_id,
                                                                           std::string comment,
                                                                           PublicKeyCache* ca_keys = nullptr);

// The content of an options string, and its writing (as one string).
Result<std::vector<CertificateOption>> DecodeOptions(ByteView content);
Status EncodeOptions(Writer& w, const std::vector<CertificateOption>& options);

// RFC 3339 date and time to the second in the local time zone ("Z" for UTC).
std::string FormatLocalTime(std::chrono::sys_seconds t);

}  // namespace kovra::secsh

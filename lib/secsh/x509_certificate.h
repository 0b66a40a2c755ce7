// X.509 certificates as SSH identities, in two blob forms:
//   RFC 6187:  string type, uint32 count, count x string DER certificate,
//              uint32 count, count x string OCSP response
//   Sarnet:    string type, string DER certificate
// and the X.509 helpers the configuration tools show: distinguished names as
// text and certificate fingerprints.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/x509.h"
#include "errors/error.h"
#include "secsh/buffer.h"
#include "secsh/certificate.h"
#include "secsh/public_key.h"

namespace kovra::secsh {

enum class SshX509CertificateType { kRfc6187 = 0, kSarnet = 1 };

class SshX509Certificate final : public Certificate {
 public:
  SshX509Certificate(std::string key_type, std::vector<crypto::Certificate> chain,
                     std::vector<Bytes> ocsp_responses, std::string id, std::string comment,
                     SshX509CertificateType form);

  const std::string& KeyType() const { return key_type_; }
  // The identity's own certificate first.
  const std::vector<crypto::Certificate>& Chain() const { return chain_; }
  const std::vector<Bytes>& OCSPResponse() const { return ocsp_; }
  const std::string& ID() const { return id_; }
  const std::string& Comment() const { return comment_; }
  SshX509CertificateType Form() const { return form_; }

  // The key of the first certificate (RSA or ECDSA only), labelled with ID,
  // an empty group and Comment. An empty chain fails with "invalid
  // certificate chain".
  Result<PublicKeyPtr> PublicKey() const override;
  // The blob in the form the certificate came in.
  Result<Bytes> Serialize() const override;
  // The Sarnet blob; an empty chain fails with "invalid certificate chain".
  Result<Bytes> SerializeSarnet() const;
  std::string String() const override;
  const std::string& Type() const override { return key_type_; }

 private:
  Result<Bytes> serializeRfc6187() const;

  std::string key_type_;
  std::vector<crypto::Certificate> chain_;
  std::vector<Bytes> ocsp_;
  std::string id_;
  std::string comment_;
  SshX509CertificateType form_;
};

using SshX509CertificatePtr = std::shared_ptr<const SshX509Certificate>;

// From the CA's answer: DER certificates, identity first. The type name is
// "RSA", "DSA" or "ECDSA" by the first certificate's key.
Result<SshX509CertificatePtr> MakeX509Certificate(const std::vector<Bytes>& der_chain,
                                                  std::string id, std::string comment);
// The group identifier is not kept.
Result<SshX509CertificatePtr> DecodeX509Certificate(ByteView blob, std::string id,
                                                    std::string group_id, std::string comment);
Result<SshX509CertificatePtr> DecodeSarnetX509Certificate(ByteView blob, std::string id,
                                                          std::string group_id,
                                                          std::string comment);

// "CN=name, O=org" in the certificate's attribute order; every occurrence of
// `separator` inside a value is preceded by `escape`.
std::string PKIXNameToString(std::string_view separator, std::string_view escape,
                             const std::vector<crypto::NameAttribute>& name);

// "SHA1" and "SHA256" to upper-case hex bytes separated by blanks.
std::map<std::string, std::string> ComputeX509CertificateFingerPrint(
    const crypto::Certificate& cert);

}  // namespace kovra::secsh

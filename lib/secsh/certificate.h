// The certificates an agent offers as SSH identities: the Certificate
// interface shared by OpenSSH certificates (openssh_certificate.h) and X.509
// identities (x509_certificate.h).
//
// Certificates are only carried here, never signed or verified. They are
// immutable; share them as CertificatePtr.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "secsh/buffer.h"
#include "secsh/public_key.h"

namespace kovra::secsh {

class Certificate {
 public:
  virtual ~Certificate() = default;
  // The public key the certificate is for.
  virtual Result<PublicKeyPtr> PublicKey() const = 0;
  // The certificate blob.
  virtual Result<Bytes> Serialize() const = 0;
  // Multi-line text form for logs and the control tool.
  virtual std::string String() const = 0;
  // The certificate's type name as it appears first in its blob.
  virtual const std::string& Type() const = 0;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

}  // namespace kovra::secsh

// The kinds of identity an identities request asks the CA for; each bit adds
// one name to the request's type query.
#pragma once

#include <cstdint>

namespace kovra::authorizer {

enum IdentityType : uint32_t {
  kIdentityOpenSshCert = 0x1,       // "openssh-cert"
  kIdentityX509Cert = 0x2,          // "x509-cert"
  kIdentitySshPublicKey = 0x4,      // "ssh-public-key"
  kIdentityRdpX509Cert = 0x8,       // "rdp-x509-cert"
  kIdentityPassphrase = 0x10,       // "passphrase"
  kIdentityRdpPassphrase = 0x20,    // "rdp-passphrase"
  kIdentityOpenSshCertProxy = 0x40, // "openssh-cert-proxy"
  kIdentityOpenSshCertMitm = 0x80,  // "openssh-cert-mitm"
  kIdentitySshX509Cert = 0x400,     // "ssh-x509-cert"
};

}  // namespace kovra::authorizer

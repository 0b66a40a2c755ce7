// The SSH signature blob of an agent sign request (RFC 4253 6.6, RFC 5656
// 3.1.2, RFC 8332): string(signature name), string(raw signature).
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"
#include "secsh/buffer.h"
#include "secsh/private_key.h"
#include "secsh/signature_algorithm.h"

namespace kovra::secsh {

// Chooses the scheme and the name in the blob from the key's type and the
// requested signature name (may be empty), has the key sign the data
// (SignData) and wraps the raw signature:
//   ssh-rsa:     "" / "ssh-rsa" -> SHA1withRSA named "ssh-rsa";
//                "x509v3-ssh-rsa", "x509v3-sign-rsa" -> SHA1withRSA;
//                "rsa-sha2-256", "rsa2048-sha256", "x509v3-sign-rsa-sha256@..." -> SHA256withRSA;
//                "rsa-sha2-512", "x509v3-sign-rsa-sha512@..." -> SHA512withRSA
//   ssh-ed25519: "" / "ssh-ed25519" -> SHA2withEd25519
//   ecdsa-sha2-*: "", the key's type, or any "x509v3-ecdsa-sha2-nistp{256,384,521}"
//                -> SHA2withECDSA, named as requested (the key's type when empty)
//   ssh-dss:     "" / "ssh-dss" -> SHA1withDSA
// Other key types fail with "Unsupported key type %s"; a name the key's row
// does not list fails with "Key %s does not support signature type %s".
// The key's own error is returned unchanged.
Result<Bytes> SignSsh(const PrivateKey& key, std::string_view signature_type, ByteView data);

// For keys whose signatures are made elsewhere (the CA's principal keys):
// the SSH signature name to ask for, given the scheme SignSsh chose:
// "rsa-sha2-256" for SHA256withRSA, "rsa-sha2-512" for SHA512withRSA,
// otherwise the key's own type (so SHA1withRSA asks for "ssh-rsa").
std::string SshSignatureTypeFor(SignatureAlgorithm alg, const PublicKey& key);

// The raw signature inside an SSH signature blob: the first string (the
// name) is read and dropped, the second is returned. Reader errors pass
// through unchanged.
Result<Bytes> RawSignatureFromBlob(ByteView blob);

}  // namespace kovra::secsh

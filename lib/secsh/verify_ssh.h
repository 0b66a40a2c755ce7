// Checking an SSH signature blob (string algorithm name, string signature)
// against a public key: the form in which an SSH server signs its session
// identifier (RFC 4253 section 8, RFC 5656 section 3.1.2, RFC 8332,
// RFC 8709).
//
//   ssh-rsa       RSA, PKCS#1 v1.5 with SHA-1
//   rsa-sha2-256  RSA, PKCS#1 v1.5 with SHA-256
//   rsa-sha2-512  RSA, PKCS#1 v1.5 with SHA-512
//   ecdsa-sha2-*  ECDSA (mpint r, mpint s) with the curve's digest
//   ssh-ed25519   Ed25519
#pragma once

#include "errors/error.h"
#include "secsh/buffer.h"
#include "secsh/public_key.h"

namespace kovra::secsh {

// Success when `signature_blob` is a valid signature of `data` by `key`.
// Errors: "Unsupported signature algorithm %s", "Signature algorithm %s
// does not match key type %s", the decoding error of a malformed blob, or
// the cryptographic layer's verification error.
Status VerifySsh(const PublicKey& key, ByteView data, ByteView signature_blob);

}  // namespace kovra::secsh

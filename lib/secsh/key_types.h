// SSH key, certificate and signature type names.
#pragma once

#include <string_view>

namespace kovra::secsh {

// The vendor suffix of our own x509v3-sign-rsa names (an at sign and our
// domain). Private keys, public keys and certificates all use this one.
inline constexpr std::string_view kVendorSuffix = "@kovra.dev";

// Plain key types.
inline constexpr std::string_view kKeyTypeRsa = "ssh-rsa";
inline constexpr std::string_view kKeyTypeDsa = "ssh-dss";
inline constexpr std::string_view kKeyTypeEd25519 = "ssh-ed25519";
inline constexpr std::string_view kEcdsaTypePrefix = "ecdsa-sha2-";
inline constexpr std::string_view kKeyTypeEcdsaP256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kKeyTypeEcdsaP384 = "ecdsa-sha2-nistp384";
inline constexpr std::string_view kKeyTypeEcdsaP521 = "ecdsa-sha2-nistp521";

// X.509 identities, RFC 6187 form.
inline constexpr std::string_view kX509SshRsa = "x509v3-ssh-rsa";
inline constexpr std::string_view kX509Rsa2048Sha256 = "x509v3-rsa2048-sha256";
inline constexpr std::string_view kX509EcdsaP256 = "x509v3-ecdsa-sha2-nistp256";
inline constexpr std::string_view kX509EcdsaP384 = "x509v3-ecdsa-sha2-nistp384";
inline constexpr std::string_view kX509EcdsaP521 = "x509v3-ecdsa-sha2-nistp521";

// X.509 identities, single-certificate (Sarnet) form.
inline constexpr std::string_view kX509SignRsa = "x509v3-sign-rsa";
inline constexpr std::string_view kX509SignRsaSha256 = "x509v3-sign-rsa-sha256@kovra.dev";
inline constexpr std::string_view kX509SignRsaSha512 = "x509v3-sign-rsa-sha512@kovra.dev";

// OpenSSH certificates (PROTOCOL.certkeys).
// Every OpenSSH certificate type name ends with this.
inline constexpr std::string_view kCertTypeSuffix = "-cert-v01@openssh.com";
inline constexpr std::string_view kCertTypeRsa = "ssh-rsa-cert-v01@openssh.com";
inline constexpr std::string_view kCertTypeDsa = "ssh-dss-cert-v01@openssh.com";
inline constexpr std::string_view kCertTypeEcdsaP256 = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
inline constexpr std::string_view kCertTypeEcdsaP384 = "ecdsa-sha2-nistp384-cert-v01@openssh.com";
inline constexpr std::string_view kCertTypeEcdsaP521 = "ecdsa-sha2-nistp521-cert-v01@openssh.com";

// Signature names (RFC 8332 and others).
inline constexpr std::string_view kSigRsaSha256 = "rsa-sha2-256";
inline constexpr std::string_view kSigRsaSha512 = "rsa-sha2-512";
inline constexpr std::string_view kSigRsa2048Sha256 = "rsa2048-sha256";

// True for the curve identifiers "nistp224", "nistp256", "nistp384" and
// "nistp521".
bool IsEcdsaCurveIdentifier(std::string_view id);

}  // namespace kovra::secsh

// Ownership of library objects inside the crypto module. Only the crypto
// module's .cc files include this header.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.h"
#include "errors/error.h"

namespace kovra::crypto {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Fn(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SecretBnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

namespace internal {

// The library's key object behind the public key classes.
struct KeyHandle {
  explicit KeyHandle(PkeyPtr k) : pkey(std::move(k)) {}
  PkeyPtr pkey;
};

}  // namespace internal

// The fetched digest implementation; fetched once per process.
const EVP_MD* FetchDigest(DigestAlgorithm alg);

// The last library error as text for logs (never carries key material).
std::string LibraryErrorText();
// Fails with "<what>: <library error>" and clears the library's error queue.
Error LibraryError(std::string_view what);

// Big-endian magnitude of a BIGNUM (empty for zero).
std::vector<uint8_t> BnToBytes(const BIGNUM* bn);
// Big-endian magnitude of a BIGNUM left-filled to `size` bytes.
std::vector<uint8_t> BnToPaddedBytes(const BIGNUM* bn, size_t size);
BnPtr BytesToBn(std::span<const uint8_t> bytes);
SecretBnPtr SecretBytesToBn(std::span<const uint8_t> bytes);

// A BIGNUM parameter of a key as big-endian magnitude; empty when missing.
std::vector<uint8_t> GetBnParam(const EVP_PKEY* pkey, const char* name);

// The public half of a key as DER SubjectPublicKeyInfo.
Result<std::vector<uint8_t>> PublicKeyToDer(EVP_PKEY* pkey);

// Overwrites the values of a parameter array (before it is freed).
void ClearParams(OSSL_PARAM* params);

// The memory contents of a BIO as text.
std::string BioText(BIO* bio);

// A private key from unencrypted PEM (PKCS#8 or the traditional forms);
// fails with "reading private key: <library error>".
Result<PkeyPtr> ReadPrivateKeyPem(std::string_view pem);
// A private key as unencrypted PKCS#8 PEM; the library's copy is wiped.
Result<std::string> WritePrivateKeyPem(EVP_PKEY* pkey);

}  // namespace kovra::crypto

/*
 * Bridges OpenSSL to the crypto module by turning BIGNUMs, keys, memory BIOs and the library's
 * error queue into owned C++ values. The functions that return a Result build their errors through
 * LibraryError, which also empties the queue, so an old error does not show up in a later message.
 * The digests are the one piece of shared state, fetched together on first use and kept until
 * exit.
 */
#include "crypto/openssl_util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <cstdio>

namespace kovra::crypto {

const EVP_MD* FetchDigest(DigestAlgorithm alg) {
  using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD_free>>;
  static const std::array<MdPtr, 4> mds = [] {
    std::array<MdPtr, 4> a;
    // The order must match the values of DigestAlgorithm, which index the array below.
    const char* names[] = {"SHA1", "SHA256", "SHA384", "SHA512"};
    for (size_t i = 0; i < a.size(); ++i) {
      a[i].reset(EVP_MD_fetch(nullptr, names[i], nullptr));
      if (!a[i]) {
        // Without the default provider's digests nothing in this program works.
        std::fprintf(stderr, "crypto: digest %s unavailable\n", names[i]);
        std::abort();
      }
    }
    return a;
  }();
  return mds[static_cast<size_t>(alg)].get();
}

std::string LibraryErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

Error LibraryError(std::string_view what) {
  return Error::Wrap(std::string(what), Error::New(LibraryErrorText()));
}

Result<std::vector<uint8_t>> PublicKeyToDer(EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  // With a null output pointer i2d_PUBKEY allocates the buffer itself, so it must go back through
  // OPENSSL_free.
  const int len = i2d_PUBKEY(pkey, &der);
  if (len <= 0) return std::unexpected(LibraryError("encoding public key"));
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> BnToBytes(const BIGNUM* bn) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  if (!out.empty()) BN_bn2bin(bn, out.data());
  return out;
}

std::vector<uint8_t> BnToPaddedBytes(const BIGNUM* bn, size_t size) {
  std::vector<uint8_t> out(size);
  // A value too big for `size` comes back unpadded and longer than asked: 0x0102 gives 00 00 01 02
  // for size 4, but 01 02 for size 1.
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(size)) < 0) return BnToBytes(bn);
  return out;
}

BnPtr BytesToBn(std::span<const uint8_t> bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

SecretBnPtr SecretBytesToBn(std::span<const uint8_t> bytes) {
  SecretBnPtr bn(BN_secure_new());
  if (!bn) return bn;
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr) bn.reset();
  return bn;
}

std::vector<uint8_t> GetBnParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    // A missing parameter is a normal answer here, so its error is dropped before it can turn up
    // in a later LibraryErrorText.
    ERR_clear_error();
    return {};
  }
  SecretBnPtr bn(raw);  // may be a secret component
  return BnToBytes(bn.get());
}

void ClearParams(OSSL_PARAM* params) {
  if (params == nullptr) return;
  for (OSSL_PARAM* p = params; p->key != nullptr; ++p) {
    if (p->data != nullptr && p->data_size > 0) OPENSSL_cleanse(p->data, p->data_size);
  }
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(len));
}

namespace {
// Without a callback the library would prompt for a passphrase on the terminal when the key is
// encrypted. Returning -1 makes the read fail instead.
int noPassword(char*, int, int, void*) { return -1; }
}  // namespace

Result<PkeyPtr> ReadPrivateKeyPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(LibraryError("reading private key"));
  PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!pkey) return std::unexpected(LibraryError("reading private key"));
  return pkey;
}

Result<std::string> WritePrivateKeyPem(EVP_PKEY* pkey) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(LibraryError("writing private key"));
  }
  std::string text = BioText(bio.get());
  // `text` is already a separate copy, so the BIO's own buffer can be overwritten before it is
  // freed.
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len > 0 && data != nullptr) OPENSSL_cleanse(data, static_cast<size_t>(len));
  return text;
}

}  // namespace kovra::crypto

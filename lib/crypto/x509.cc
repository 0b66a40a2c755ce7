/*
 * Parses one DER certificate with OpenSSL and copies what the accessors need into an Impl, so no
 * library object outlives FromDer. Names, times and the public key each go through a helper that
 * turns library values into plain ones. A bad encoding, serial or time refuses the whole
 * certificate, while a key that cannot be read only leaves its fields empty.
 */
#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>

#include "crypto/digest.h"
#include "crypto/openssl_util.h"
#include "crypto/pem.h"
#include "crypto/x509_impl.h"
#include "encoding/hex.h"

namespace kovra::crypto {

namespace {

const Error& errMalformed() {
  static const Error e = Error::New("x509: malformed certificate");
  return e;
}

std::string objectText(const ASN1_OBJECT* obj) {
  std::array<char, 128> buf{};
  // The last argument asks for the dotted form even when the library knows a name for the object.
  const int len = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), obj, 1);
  if (len < 0) return {};
  // The returned length leaves out the terminating NUL, so 127 characters just fit in the 128
  // bytes; at 128 the text was cut, and a second call fills a buffer of 129.
  if (static_cast<size_t>(len) < buf.size()) return std::string(buf.data(), static_cast<size_t>(len));
  std::string big(static_cast<size_t>(len) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
  big.resize(static_cast<size_t>(len));
  return big;
}

std::string attributeValue(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  // Allocates `utf8` on success, to be freed here; a negative length means the type has no
  // conversion to text.
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len >= 0) {
    std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return value;
  }
  ERR_clear_error();
  // Not a text type: "#" and the hex of its contents.
  const unsigned char* raw = ASN1_STRING_get0_data(data);
  // The two content bytes 01 02 become "#0102"; the ASN.1 tag and length are not included.
  return "#" + encoding::EncodeHex(std::span<const uint8_t>(raw, static_cast<size_t>(ASN1_STRING_length(data))));
}

std::vector<NameAttribute> nameAttributes(const X509_NAME* name) {
  std::vector<NameAttribute> out;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    out.push_back(NameAttribute{objectText(X509_NAME_ENTRY_get_object(entry)), attributeValue(entry)});
  }
  return out;
}

Result<int64_t> timeSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check must come first, because ASN1_TIME_to_tm takes a null time to mean the current
  // time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::unexpected(errMalformed());
  // The fields are in UTC, so timegm is needed; mktime would shift them by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

// Reads in what the key offers and never fails: a null key gives an empty record, and an unlisted
// type keeps kOther with its name and spki.
CertificatePublicKey publicKeyOf(EVP_PKEY* pkey) {
  CertificatePublicKey pk;
  if (pkey == nullptr) return pk;
  if (const char* name = EVP_PKEY_get0_type_name(pkey); name != nullptr) pk.algorithm_name = name;
  unsigned char* der = nullptr;
  // With a null `der` the library allocates the buffer itself and the caller frees it.
  if (const int len = i2d_PUBKEY(pkey, &der); len > 0) {
    pk.spki.assign(der, der + len);
    OPENSSL_free(der);
  }
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    pk.algorithm = CertificatePublicKey::Algorithm::kRsa;
    pk.n = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_N);
    pk.e = GetBnParam(pkey, OSSL_PKEY_PARAM_RSA_E);
  } else if (EVP_PKEY_is_a(pkey, "EC")) {
    pk.algorithm = CertificatePublicKey::Algorithm::kEcdsa;
    std::array<char, 80> group{};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &len) == 1) {
      pk.curve_name.assign(group.data(), len);
      pk.curve = CurveFromName(pk.curve_name);
    }
    // The point is read back from the spki filled in above, and only for a curve that
    // CurveFromName knows; otherwise just the curve's name is kept.
    if (pk.curve) {
      if (auto pub = EcdsaPublicKey::FromDer(pk.spki); pub) pk.point = pub->Point();
    }
  } else if (EVP_PKEY_is_a(pkey, "DSA")) {
    pk.algorithm = CertificatePublicKey::Algorithm::kDsa;
    pk.p = GetBnParam(pkey, OSSL_PKEY_PARAM_FFC_P);
    pk.q = GetBnParam(pkey, OSSL_PKEY_PARAM_FFC_Q);
    pk.g = GetBnParam(pkey, OSSL_PKEY_PARAM_FFC_G);
    pk.y = GetBnParam(pkey, OSSL_PKEY_PARAM_PUB_KEY);
  } else if (EVP_PKEY_is_a(pkey, "ED25519")) {
    pk.algorithm = CertificatePublicKey::Algorithm::kEd25519;
    size_t len = 0;
    // The first call, without a buffer, only asks for the length.
    if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &len) == 1) {
      pk.raw.resize(len);
      EVP_PKEY_get_raw_public_key(pkey, pk.raw.data(), &len);
    }
  }
  // Lookups that failed above are no error for the caller, so their traces are dropped.
  ERR_clear_error();
  return pk;
}

}  // namespace

Result<Certificate> Certificate::FromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The parser stops after one certificate, so `p` must have reached the end exactly.
  if (!x509 || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::unexpected(errMalformed());
  }
  auto impl = std::make_shared<Impl>();
  impl->der.assign(der.begin(), der.end());
  impl->subject = nameAttributes(X509_get_subject_name(x509.get()));
  impl->issuer = nameAttributes(X509_get_issuer_name(x509.get()));

  BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509.get()), nullptr));
  if (!serial) {
    ERR_clear_error();
    return std::unexpected(errMalformed());
  }
  // The bytes carry the magnitude only; a minus sign shows up in the decimal text alone.
  impl->serial = BnToBytes(serial.get());
  if (char* dec = BN_bn2dec(serial.get()); dec != nullptr) {
    impl->serial_decimal = dec;
    OPENSSL_free(dec);
  }

  auto not_before = timeSeconds(X509_get0_notBefore(x509.get()));
  auto not_after = timeSeconds(X509_get0_notAfter(x509.get()));
  if (!not_before || !not_after) return std::unexpected(errMalformed());
  impl->not_before = *not_before;
  impl->not_after = *not_after;

  // The key is borrowed from `x509`, and is null when the library cannot decode it; the
  // certificate is still accepted then.
  impl->public_key = publicKeyOf(X509_get0_pubkey(x509.get()));
  ERR_clear_error();
  return Certificate(std::move(impl));
}

}  // namespace kovra::crypto

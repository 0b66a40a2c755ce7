// X.509 certificates through the system's crypt32: the certificate context,
// its names attribute by attribute, serial and validity. The subject public
// key is read from the certificate's own DER, byte for byte.
#include "crypto/x509.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

#include "crypto/der.h"
#include "crypto/digest.h"
#include "crypto/key_der.h"
#include "crypto/pem.h"
#include "crypto/x509_impl.h"
#include "encoding/hex.h"
#include "platform/utf16.h"

namespace kovra::crypto {
namespace {

// Lets unique_ptr release the system's certificate context on every return path. A null context
// never reaches the deleter.
struct ContextDeleter {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextDeleter>;

const Error& errMalformed() {
  static const Error e = Error::New("x509: malformed certificate");
  return e;
}

// Tells which attribute values nameAttributes() may read as UTF-16 characters. A type that is not
// listed holds other bytes and has to go out as hex.
bool isText(DWORD type) {
  switch (type) {
    case CERT_RDN_PRINTABLE_STRING:
    case CERT_RDN_NUMERIC_STRING:
    case CERT_RDN_IA5_STRING:
    case CERT_RDN_TELETEX_STRING:
    case CERT_RDN_VIDEOTEX_STRING:
    case CERT_RDN_GRAPHIC_STRING:
    case CERT_RDN_VISIBLE_STRING:
    case CERT_RDN_GENERAL_STRING:
    case CERT_RDN_UNIVERSAL_STRING:
    case CERT_RDN_BMP_STRING:
    case CERT_RDN_UTF8_STRING:
      return true;
    default:
      return false;
  }
}

// The attributes of an encoded Name in certificate order. Text values are
// decoded to UTF-16 by the system (X509_UNICODE_NAME) and given as UTF-8;
// other values as "#" and the hex of their bytes.
Result<std::vector<NameAttribute>> nameAttributes(const CERT_NAME_BLOB& name) {
  // With CRYPT_DECODE_ALLOC_FLAG the system allocates the result and stores its address here. The
  // names, OIDs and values it points to live in that same block, so they are copied into the
  // output before the single LocalFree() at the end.
  CERT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, name.pbData, name.cbData, CRYPT_DECODE_ALLOC_FLAG,
                           nullptr, &info, &size)) {
    return std::unexpected(errMalformed());
  }
  std::vector<NameAttribute> out;
  for (DWORD i = 0; i < info->cRDN; ++i) {
    const CERT_RDN& rdn = info->rgRDN[i];
    // A relative name may hold several attributes, as in CN=a+OU=b. They are listed one after the
    // other, and the grouping is not kept.
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
      NameAttribute a;
      a.oid = attr.pszObjId != nullptr ? attr.pszObjId : "";
      if (isText(attr.dwValueType)) {
        const wchar_t* text = reinterpret_cast<const wchar_t*>(attr.Value.pbData);
        // cbData counts bytes, so 6 bytes are 3 UTF-16 units here.
        size_t chars = attr.Value.cbData / sizeof(wchar_t);
        // Some versions of the system count the terminating NUL.
        if (chars > 0 && text[chars - 1] == L'\0') --chars;
        a.value = platform::Utf16ToUtf8(std::wstring_view(text, chars));
      } else {
        a.value = "#" + encoding::EncodeHex(std::span<const uint8_t>(attr.Value.pbData, attr.Value.cbData));
      }
      out.push_back(std::move(a));
    }
  }
  LocalFree(info);
  return out;
}

int64_t unixSeconds(const FILETIME& ft) {
  // The two halves are joined by hand into one 64-bit count. 116444736000000000 ticks become
  // 11644473600 seconds and so 0, and earlier times come out negative.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100-ns ticks since 1601-01-01; the epoch is 11644473600 s later.
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Decimal text of a big-endian magnitude.
std::string decimal(std::vector<uint8_t> mag) {
  std::string digits;
  while (!mag.empty()) {
    unsigned rem = 0;
    std::vector<uint8_t> next;
    for (uint8_t b : mag) {
      const unsigned cur = rem * 256 + b;
      // The remainder is at most 9, so cur is at most 9 * 256 + 255 = 2559 and the quotient 255
      // fits a byte. Leading zeros are dropped so that the number shrinks to empty and the loop
      // ends.
      if (!next.empty() || cur / 10 != 0) next.push_back(static_cast<uint8_t>(cur / 10));
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    mag = std::move(next);
  }
  // An empty magnitude stands for zero, which is how FromDer() passes a zero serial.
  if (digits.empty()) digits = "0";
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// The SubjectPublicKeyInfo element of a certificate's DER, as it stands.
Result<std::vector<uint8_t>> subjectPublicKeyInfoDer(std::span<const uint8_t> cert) {
  der::Reader top(cert), c, tbs;
  std::span<const uint8_t> skip;
  // The outer sequence must fill the input. Its first member is the part that holds the names,
  // validity and key.
  if (!top.ReadSequence(&c) || !top.AtEnd() || !c.ReadSequence(&tbs)) return std::unexpected(errMalformed());
  // The version is optional in X.509: version 1 certificates leave it out and start with the
  // serial.
  if (tbs.PeekTag() == der::ContextTag(0)) tbs.Read(der::ContextTag(0), &skip);  // version
  if (!tbs.Read(der::kInteger, &skip)) return std::unexpected(errMalformed());  // serial
  for (int i = 0; i < 4; ++i) {  // signature algorithm, issuer, validity, subject
    if (!tbs.Read(der::kSequence, &skip)) return std::unexpected(errMalformed());
  }
  std::span<const uint8_t> spki;
  // Takes the whole element with its tag and length, since the result is parsed again as a
  // complete SubjectPublicKeyInfo.
  if (!tbs.ReadElement(der::kSequence, &spki)) return std::unexpected(errMalformed());
  return std::vector<uint8_t>(spki.begin(), spki.end());
}

// These names differ from CurveName(), for example "prime256v1" instead of "P-256", but
// CurveFromName() accepts both.
const char* curveLibraryName(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP224: return "secp224r1";
    case EcCurve::kP256: return "prime256v1";
    case EcCurve::kP384: return "secp384r1";
    case EcCurve::kP521: return "secp521r1";
  }
  return "";
}

// Does not report errors. A key that cannot be parsed or has an unknown algorithm still returns
// with its spki bytes, and the fields that could not be read keep their defaults.
CertificatePublicKey publicKeyOf(std::vector<uint8_t> spki) {
  CertificatePublicKey pk;
  pk.spki = std::move(spki);
  auto info = keyder::ParsePublicKeyInfo(pk.spki);
  if (!info) return pk;
  if (info->algorithm_oid == keyder::kRsaOid) {
    pk.algorithm = CertificatePublicKey::Algorithm::kRsa;
    pk.algorithm_name = "RSA";
    if (auto ne = keyder::ParseRsaPublicKey(info->key); ne) {
      pk.n = std::move(ne->first);
      pk.e = std::move(ne->second);
    }
  } else if (info->algorithm_oid == keyder::kEcOid) {
    pk.algorithm = CertificatePublicKey::Algorithm::kEcdsa;
    pk.algorithm_name = "EC";
    pk.curve = keyder::CurveFromOid(info->parameter_oid);
    // For a curve outside the supported ones the OID text serves as the name, while curve and
    // point stay unset.
    pk.curve_name = pk.curve ? curveLibraryName(*pk.curve) : info->parameter_oid;
    if (pk.curve) {
      if (auto pub = EcdsaPublicKey::FromDer(pk.spki); pub) pk.point = pub->Point();
    }
  } else if (info->algorithm_oid == keyder::kDsaOid) {
    pk.algorithm = CertificatePublicKey::Algorithm::kDsa;
    pk.algorithm_name = "DSA";
    der::Reader top(pk.spki), seq, alg, params;
    std::string oid;
    // The DSA parameters sit beside the OID in the algorithm sequence, while y is the key itself.
    // The && chain stops at the first element that does not read, and y is still read when the
    // parameters are absent.
    if (top.ReadSequence(&seq) && seq.ReadSequence(&alg) && alg.ReadObjectId(&oid) && alg.ReadSequence(&params)) {
      params.ReadUnsigned(&pk.p) && params.ReadUnsigned(&pk.q) && params.ReadUnsigned(&pk.g);
    }
    der::Reader y(info->key);
    y.ReadUnsigned(&pk.y);
  } else if (info->algorithm_oid == keyder::kEd25519Oid) {
    pk.algorithm = CertificatePublicKey::Algorithm::kEd25519;
    pk.algorithm_name = "ED25519";
    pk.raw = info->key;
  }
  return pk;
}

}  // namespace

Result<Certificate> Certificate::FromDer(std::span<const uint8_t> der) {
  // Exactly one DER element: the system would ignore trailing bytes.
  der::Reader whole(der);
  std::span<const uint8_t> body;
  if (der.empty() || !whole.Read(der::kSequence, &body) || !whole.AtEnd()) return std::unexpected(errMalformed());
  ContextPtr ctx(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size())));
  if (!ctx) return std::unexpected(errMalformed());
  auto impl = std::make_shared<Impl>();
  // The certificate keeps its own copy, so the caller's buffer need not outlive it.
  impl->der.assign(der.begin(), der.end());
  // Points into ctx, which is released when this function returns, so whatever is kept must be
  // copied out.
  const CERT_INFO* info = ctx->pCertInfo;
  auto subject = nameAttributes(info->Subject);
  auto issuer = nameAttributes(info->Issuer);
  if (!subject || !issuer) return std::unexpected(errMalformed());
  impl->subject = std::move(*subject);
  impl->issuer = std::move(*issuer);

  // The serial comes as the INTEGER's two's-complement bytes, least
  // significant first.
  std::vector<uint8_t> serial(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData);
  std::reverse(serial.begin(), serial.end());
  // In two's complement the top bit of the most significant byte is the sign, so this test has to
  // follow the reversal.
  const bool negative = !serial.empty() && (serial[0] & 0x80) != 0;
  if (negative) {
    // Magnitude of a negative number: invert and add one.
    for (uint8_t& b : serial) b = static_cast<uint8_t>(~b);
    // The carry moves left only while a byte wraps to zero. FF 38 inverts to 00 C7 and becomes 00
    // C8, which is 200 and prints as "-200". FF 00 inverts to 00 FF and carries to 01 00, which is
    // 256.
    for (size_t i = serial.size(); i-- > 0;) {
      if (++serial[i] != 0) break;
    }
  }
  // Drops leading zeros, such as the 00 in 00 80 that keeps 128 positive. A serial of zero ends up
  // empty.
  serial.erase(serial.begin(), std::find_if(serial.begin(), serial.end(), [](uint8_t b) { return b != 0; }));
  // decimal() works on its own copy, so serial can still be moved on the next line. The stored
  // bytes are the magnitude, and the sign is kept only in the text.
  impl->serial_decimal = (negative ? "-" : "") + decimal(serial);
  impl->serial = std::move(serial);

  impl->not_before = unixSeconds(info->NotBefore);
  impl->not_after = unixSeconds(info->NotAfter);

  // The key bytes come from the input DER and not from the context, so they are exactly those in
  // the certificate.
  auto spki = subjectPublicKeyInfoDer(der);
  if (!spki) return std::unexpected(spki.error());
  impl->public_key = publicKeyOf(std::move(*spki));
  return Certificate(std::move(impl));
}

}  // namespace kovra::crypto

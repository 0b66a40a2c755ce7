// crypt32 implementation of ServerTrust.
#include "secsh/agent/http/server_trust.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "encoding/ascii.h"
#include "platform/utf16.h"

namespace kovra::agent::http {

namespace {

using crypto::TlsVerifyOutcome;

// SSL policy checks (the values WinINet and WinHTTP name).
constexpr DWORD kIgnoreRevocation = 0x00000080;
// Added for pinned roots only, where Check has already found the anchor itself.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

// Trust bits that say nothing against a chain that reached a pinned root:
// the pinned root need not be a self-signed root, and nothing here asks for
// revocation.
constexpr DWORD kToleratedBits = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                 CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// Flag 0 only drops this reference. Certificate contexts taken from the store stay valid until
// they are freed themselves.
struct StoreCloser {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

struct ChainFreer {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// For the memory CryptDecodeObjectEx allocates under CRYPT_DECODE_ALLOC_FLAG, which belongs to
// LocalFree.
struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

ServerVerdict problem(TlsVerifyOutcome outcome, std::string text) { return ServerVerdict{outcome, std::move(text)}; }

ServerVerdict certificateProblem(std::string_view what) {
  return problem(TlsVerifyOutcome::kFailed, "SSL certificate problem: " + std::string(what));
}

// The one verdict with kUnknownAuthority, which lets a caller tell a missing anchor from a
// certificate that is itself at fault.
ServerVerdict unknownAuthority() {
  return problem(TlsVerifyOutcome::kUnknownAuthority, "SSL certificate problem: unable to get local issuer certificate");
}

// The verdict on trust bits that are not tolerated, in the order in which
// the Unix transport reports them.
ServerVerdict verdictOfBits(DWORD bits, PCCERT_CONTEXT dated) {
  // Several bits may be set and the first match wins: a certificate both expired and badly signed
  // is reported as a signature failure.
  if ((bits & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return certificateProblem("certificate signature failure");
  if ((bits & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
    // CertVerifyTimeValidity is negative before the start of the validity period and positive
    // after its end. Without a certificate to ask, the text is "expired".
    const bool early = dated != nullptr && CertVerifyTimeValidity(nullptr, dated->pCertInfo) < 0;
    return certificateProblem(early ? "certificate is not yet valid" : "certificate has expired");
  }
  if ((bits & CERT_TRUST_IS_REVOKED) != 0) return certificateProblem("certificate revoked");
  if ((bits & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0) return certificateProblem("invalid CA certificate");
  if ((bits & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return certificateProblem("unsupported certificate purpose");
  // Any other bit still fails, only with a general text.
  return certificateProblem("certificate verify failed");
}

// The length is compared first, so memcmp stays inside both buffers.
bool sameDer(PCCERT_CONTEXT cert, const std::vector<uint8_t>& der) {
  return cert->cbCertEncoded == der.size() && std::memcmp(cert->pbCertEncoded, der.data(), der.size()) == 0;
}

std::string narrow(const wchar_t* wide) { return wide == nullptr ? std::string() : platform::Utf16ToUtf8(wide); }

// The bytes of an IPv4 or IPv6 address text, or empty for a name.
std::vector<uint8_t> addressBytes(const std::string& host) {
  in_addr v4{};
  if (InetPtonA(AF_INET, host.c_str(), &v4) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v4);
    return std::vector<uint8_t>(p, p + sizeof v4);
  }
  in6_addr v6{};
  if (InetPtonA(AF_INET6, host.c_str(), &v6) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v6);
    return std::vector<uint8_t>(p, p + sizeof v6);
  }
  return {};
}

// A DNS name against a certificate's name: case-insensitive, a trailing dot
// ignored, and "*" only as the whole leftmost label of a pattern that keeps
// at least two labels after it ("*.example.com", never "*.com" or "f*.com").
bool nameMatches(std::string pattern, std::string host) {
  pattern = encoding::AsciiLower(pattern);
  host = encoding::AsciiLower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  // A name of just "." is empty by now. Without this test two empty names would count as equal.
  if (pattern.empty() || host.empty()) return false;
  // A pattern such as "f*.example.com" ends here too: its star is an ordinary character and equals
  // no real host name.
  if (!pattern.starts_with("*.")) return pattern == host;
  const std::string_view rest = std::string_view(pattern).substr(1);  // ".example.com"
  // The dot after the star is counted: ".example.com" has two and passes, ".com" has one and is
  // refused.
  if (rest.find('*') != std::string_view::npos || std::count(rest.begin(), rest.end(), '.') < 2) return false;
  const std::size_t dot = host.find('.');
  // The star stands for exactly one label that is not empty. For "a.example.com" the part from the
  // first dot is ".example.com", a match; "a.b.example.com" leaves ".b.example.com", and
  // ".example.com" has its dot at 0, so both fail.
  return dot != std::string::npos && dot > 0 && std::string_view(host).substr(dot) == rest;
}

struct Names {
  std::vector<std::string> dns;
  std::vector<std::vector<uint8_t>> addresses;
};

// Collects DNS names and addresses; entries of other kinds are skipped. When both lists stay
// empty, checkName turns to the common name.
Names alternativeNames(PCCERT_CONTEXT cert) {
  Names names;
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return names;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return names;
  }
  // The decoded entries point into this one block, so names and addresses are copied out before it
  // is released on return.
  std::unique_ptr<void, LocalFreer> owned(decoded);
  for (DWORD i = 0; i < decoded->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = decoded->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
      names.dns.push_back(narrow(entry.pwszDNSName));
    } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      // The raw bytes are kept at the length the certificate gives. An entry of another length
      // never equals the 4 or 16 bytes of addressBytes.
      names.addresses.emplace_back(entry.IPAddress.pbData, entry.IPAddress.pbData + entry.IPAddress.cbData);
    }
  }
  return names;
}

// Empty when the subject has no common name, which nameMatches then rejects.
std::string commonName(PCCERT_CONTEXT cert) {
  wchar_t buf[256] = {};
  CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), buf, 256);
  return narrow(buf);
}

// The host name check, with the Unix transport's texts.
ServerVerdict checkName(PCCERT_CONTEXT leaf, const std::string& host) {
  const Names names = alternativeNames(leaf);
  const std::vector<uint8_t> address = addressBytes(host);
  if (!names.dns.empty() || !names.addresses.empty()) {
    bool matched = false;
    if (!address.empty()) {
      matched = std::find(names.addresses.begin(), names.addresses.end(), address) != names.addresses.end();
    } else {
      matched = std::any_of(names.dns.begin(), names.dns.end(), [&](const std::string& n) { return nameMatches(n, host); });
    }
    if (matched) return {TlsVerifyOutcome::kOk, {}};
    return problem(TlsVerifyOutcome::kFailed,
                   "SSL: no alternative certificate subject name matches target host name '" + host + "'");
  }
  const std::string cn = commonName(leaf);
  if (address.empty() ? nameMatches(cn, host) : cn == host) return {TlsVerifyOutcome::kOk, {}};
  return problem(TlsVerifyOutcome::kFailed,
                 "SSL: certificate subject name '" + cn + "' does not match target host name '" + host + "'");
}

}  // namespace

// With the system's roots all three members stay empty or null, and a null engine makes
// CertGetCertificateChain use the default one. Nothing changes after New, so Check can run on
// several threads at once.
struct ServerTrust::Stores {
  std::optional<std::vector<std::vector<uint8_t>>> pinned;  // nullopt: the system's roots
  StorePtr roots;                                           // the pinned roots, as a store
  HCERTCHAINENGINE engine = nullptr;                        // null: the system's engine

  // The body runs before the members are destroyed, so the engine goes before the root store it
  // was built on.
  ~Stores() {
    if (engine != nullptr) CertFreeCertificateChainEngine(engine);
  }
};

ServerTrust::ServerTrust(std::unique_ptr<Stores> stores) : stores_(std::move(stores)) {}
// Defaulted here, where Stores is a complete type that unique_ptr can delete.
ServerTrust::~ServerTrust() = default;

Result<std::shared_ptr<const ServerTrust>> ServerTrust::New(
    const std::optional<std::vector<std::vector<uint8_t>>>& roots) {
  auto stores = std::make_unique<Stores>();
  // A list that is present but empty still means pinned roots: no certificate can equal one of
  // them, so Check accepts no chain.
  if (roots) {
    stores->pinned = roots;
    stores->roots.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!stores->roots) return Fail("tls: cannot make a root store");
    for (const auto& der : *roots) {
      // CERT_STORE_ADD_USE_EXISTING lets the same root appear twice in the list without an error.
      if (!CertAddEncodedCertificateToStore(stores->roots.get(), X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        return Fail("x509: malformed certificate");
      }
    }
    // An engine that trusts the pinned roots alone. The structure is given
    // without its last member, which older systems refuse.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = stores->roots.get();
    // Keeps the engine off the network: it takes issuers from the stores and the cache.
    config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    // Without an engine of its own, Check builds the chain with the system's. The pinning holds
    // either way, because Check itself looks for a pinned certificate in the chain.
    if (!CertCreateCertificateChainEngine(&config, &stores->engine)) stores->engine = nullptr;
  }
  return std::shared_ptr<const ServerTrust>(new ServerTrust(std::move(stores)));
}

// Judges the chain first, then the host name, then asks the system's SSL policy. The first failure
// is returned, so a certificate that is expired and also names another host is reported as
// expired.
ServerVerdict ServerTrust::Check(const _CERT_CONTEXT* leaf, const std::string& host, bool check_name) const {
  if (leaf == nullptr) return certificateProblem("no certificate");
  const bool pinned = stores_->pinned.has_value();

  // The chain from the certificates the server sent and the pinned roots.
  StorePtr extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return certificateProblem("cannot make a certificate store");
  // The collection refers to the stores without copying them. The server's intermediates come from
  // the leaf's store, and adding the pinned roots lets the engine place a pinned certificate that
  // the server did not send.
  if (leaf->hCertStore != nullptr) CertAddStoreToCollection(extra.get(), leaf->hCertStore, 0, 0);
  if (stores_->roots) CertAddStoreToCollection(extra.get(), stores_->roots.get(), 0, 0);

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // With a single usage, AND means that each certificate that limits its usages must list server
  // authentication. One that states no limit passes.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // With pinned roots missing issuers are not fetched: the server or the pinned list must supply
  // them. With the system's roots the engine may download them.
  const DWORD flags = pinned ? CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA : 0;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  // The null time argument stands for the current time.
  if (!CertGetCertificateChain(stores_->engine, leaf, nullptr, extra.get(), &para, flags, nullptr, &raw_chain) ||
      raw_chain == nullptr) {
    return certificateProblem("certificate verify failed");
  }
  ChainPtr chain(raw_chain);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return unknownAuthority();
  // Element 0 is the server's certificate and each following element is the issuer of the one
  // before it.
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];

  if (pinned) {
    // The first certificate of the chain that is a pinned one.
    DWORD anchor = simple->cElement;
    // In a chain of leaf, intermediate and root with only the intermediate pinned, `anchor`
    // becomes 1: elements 0 and 1 are judged and the root plays no part. A pinned leaf gives 0.
    for (DWORD i = 0; i < simple->cElement && anchor == simple->cElement; ++i) {
      for (const auto& der : *stores_->pinned) {
        if (sameDer(simple->rgpElement[i]->pCertContext, der)) {
          anchor = i;
          break;
        }
      }
    }
    if (anchor == simple->cElement) return unknownAuthority();
    // Everything up to the pinned certificate must hold on its own: the
    // engine's findings, and once more dates and signatures checked here.
    for (DWORD i = 0; i <= anchor; ++i) {
      PCCERT_CONTEXT cert = simple->rgpElement[i]->pCertContext;
      // The status of the single element is used, not that of the whole chain, which would also
      // carry faults of certificates above the anchor.
      DWORD bits = simple->rgpElement[i]->TrustStatus.dwErrorStatus & ~kToleratedBits;
      // Covers the pinned certificate as well: being pinned does not excuse it from its dates.
      if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0) bits |= CERT_TRUST_IS_NOT_TIME_VALID;
      // Each certificate below the anchor is checked against the key of the next. As i is less
      // than `anchor`, element i + 1 exists. The anchor needs no issuer, since its trust comes
      // from equality with a pinned certificate.
      if (i < anchor &&
          !CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                             const_cast<CERT_CONTEXT*>(cert), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                             const_cast<CERT_CONTEXT*>(simple->rgpElement[i + 1]->pCertContext), 0,
                                             nullptr)) {
        bits |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
      }
      // The walk starts at the leaf, so the fault nearest the server's certificate is the one
      // reported.
      if (bits != 0) return verdictOfBits(bits, cert);
    }
  } else {
    // Here the status of the whole chain counts, up to the system's root. The revocation bits are
    // masked because the call above asked for no revocation check.
    const DWORD bits = chain->TrustStatus.dwErrorStatus &
                       ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    // Comes before the other faults: an expired certificate from an unknown issuer is reported as
    // an unknown authority.
    if ((bits & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) return unknownAuthority();
    if (bits != 0) {
      // The chain's status does not say which certificate is out of date. The first element with
      // the time bit is looked up, so that "expired" or "not yet valid" describes that certificate
      // and not the leaf.
      PCCERT_CONTEXT dated = leaf;
      for (DWORD i = 0; i < simple->cElement; ++i) {
        if ((simple->rgpElement[i]->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
          dated = simple->rgpElement[i]->pCertContext;
          break;
        }
      }
      return verdictOfBits(bits, dated);
    }
  }
  if (!check_name) return {TlsVerifyOutcome::kOk, {}};

  // Runs before the system's policy and can fail on its own, so a name the policy would accept but
  // checkName does not is still refused.
  if (ServerVerdict name = checkName(leaf, host); name.outcome != TlsVerifyOutcome::kOk) return name;
  // The system's SSL policy as well: for a name, with that name (addresses
  // are matched above only: the policy does not match address entries on
  // every system). With pinned roots the policy has nothing to add on the
  // chain, which was judged above.
  const bool is_address = !addressBytes(host).empty();
  std::wstring server_name = platform::Utf8ToUtf16(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreRevocation | (pinned ? kIgnoreUnknownCa : 0);
  // A null name makes the policy leave out its name comparison. server_name must live until the
  // policy call, since only its pointer is passed.
  ssl.pwszServerName = is_address ? nullptr : server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  // With pinned roots a certificate above the anchor may be out of date without harm, so the
  // policy must not object to dates. Those up to the anchor were checked above.
  policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS |
                   (pinned ? CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS : 0);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A false return means that the policy could not be evaluated. The verdict itself is in
  // status.dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return certificateProblem("certificate verify failed");
  }
  // A name mismatch counts with pinned roots too, unlike the other policy errors handled below.
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
    return problem(TlsVerifyOutcome::kFailed,
                   "SSL: no alternative certificate subject name matches target host name '" + host + "'");
  }
  if (status.dwError != 0 && !pinned) return certificateProblem("certificate verify failed");
  return {TlsVerifyOutcome::kOk, {}};
}

// Connect puts the result in its handshake report. A null leaf gives an empty list, and a leaf
// without a store gives the leaf alone.
std::vector<std::vector<uint8_t>> SentCertificates(const _CERT_CONTEXT* leaf) {
  std::vector<std::vector<uint8_t>> out;
  if (leaf == nullptr) return out;
  out.emplace_back(leaf->pbCertEncoded, leaf->pbCertEncoded + leaf->cbCertEncoded);
  if (leaf->hCertStore == nullptr) return out;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so the loop body must neither free `cert` nor keep it.
  // Running on to null leaves nothing to release, whereas an early exit would have to free the
  // current one.
  while ((cert = CertEnumCertificatesInStore(leaf->hCertStore, cert)) != nullptr) {
    // The leaf is usually in its own store and is already first in the list. The comparison goes
    // by issuer and serial number.
    if (CertCompareCertificate(X509_ASN_ENCODING, cert->pCertInfo, leaf->pCertInfo)) continue;
    out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  }
  return out;
}

}  // namespace kovra::agent::http

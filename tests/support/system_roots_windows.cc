/*
 * Adds the test CA to the current user's Root store and keeps the resulting context in Undo, whose
 * destructor deletes the certificate again. Each failing step leaves its reason in unavailable_
 * and a null context, so there is then nothing to undo.
 */
#include <windows.h>
#include <wincrypt.h>

#include "tests/support/system_roots.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/host_command.h"

namespace kovra::testing {

struct ScopedSystemRoots::Undo {
  PCCERT_CONTEXT added = nullptr;
  // Deleting consumes one context reference, so it gets a duplicate and the original is freed
  // separately.
  ~Undo() {
    if (added != nullptr) {
      // Deleting frees the context.
      CertDeleteCertificateFromStore(CertDuplicateCertificateContext(added));
      CertFreeCertificateContext(added);
    }
  }
};

ScopedSystemRoots::ScopedSystemRoots(const std::string& ca_pem_path) : undo_(std::make_unique<Undo>()) {
  if (UnderWine()) {
    unavailable_ = "wine builds the system root store from the host's certificate files; it takes no root "
                   "from a program";
    return;
  }
  std::ifstream in(ca_pem_path, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  // With a null buffer this call only reports the decoded size; the second call fills the buffer.
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    unavailable_ = "cannot read " + ca_pem_path;
    return;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (root == nullptr) {
    unavailable_ = "cannot open the user's root store";
    return;
  }
  // An identical certificate already in the store is replaced instead of making the call fail.
  if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                        &undo_->added)) {
    unavailable_ = "the user's root store refused the test CA";
  }
  // Flag 0 leaves the context in added valid after the store handle closes.
  CertCloseStore(root, 0);
}

ScopedSystemRoots::~ScopedSystemRoots() = default;

}  // namespace kovra::testing

/*
 * Creates and frees certificate contexts through two crypt32 functions that are looked up on first
 * use. The owning pointer returned by the create call frees its context through the second lookup.
 */
#include "kovra-agent-windows/w32/wincrypt/certificate_context.h"

#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/system_library.h"

namespace kovra::w32::wincrypt {
namespace {

using CreateFn = PCCERT_CONTEXT(WINAPI*)(DWORD, const BYTE*, DWORD);
using FreeFn = BOOL(WINAPI*)(PCCERT_CONTEXT);

// The function-local static is built on the first call and keeps the lookup's result, including a
// failure, for later calls.
SystemProc<CreateFn>& createProc() {
  static SystemProc<CreateFn> proc(L"crypt32.dll", "CertCreateCertificateContext");
  return proc;
}

SystemProc<FreeFn>& freeProc() {
  static SystemProc<FreeFn> proc(L"crypt32.dll", "CertFreeCertificateContext");
  return proc;
}

}  // namespace

void CertificateContextFreer::operator()(const CERT_CONTEXT* context) const {
  // The owning pointer skips null itself; this covers direct calls.
  if (context == nullptr) return;
  if (auto free = freeProc().Get()) (*free)(context);
}

Result<CertificateContext> CertCreateCertificateContext(DWORD encoding_type, std::span<const uint8_t> der) {
  auto create = createProc().Get();
  if (!create) return Fail(create.error());
  PCCERT_CONTEXT context = (*create)(encoding_type, der.data(), static_cast<DWORD>(der.size()));
  if (context == nullptr) return Fail(LastError());
  return CertificateContext(context);
}

}  // namespace kovra::w32::wincrypt

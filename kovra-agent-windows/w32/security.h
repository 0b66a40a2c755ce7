// Bindings for processes, tokens, SIDs and access lists (advapi32, kernel32).
//
// Status-code calls (security information, access lists) fail with
// Error(code); the others with the thread's last error.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {

// A SID in memory of its own (LocalAlloc), freed when the Sid goes.
class Sid {
 public:
  Sid() = default;
  // A copy of `sid` (GetLengthSid, zero-filled LocalAlloc, CopySid).
  static Result<Sid> Copy(PSID sid);

  PSID get() const { return memory_.get(); }
  bool empty() const { return !memory_; }
  // The "S-1-..." form, or the conversion's error text; for log lines.
  std::string String() const;
  // EqualSid; false when either side is empty.
  bool Equals(PSID other) const;

 private:
  LocalMemory<void> memory_;
};

// The parts of an object's security descriptor that were asked for; they
// point into `descriptor`, which is freed when the record goes.
struct SecurityInfo {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PACL sacl = nullptr;
  LocalMemory<void> descriptor;
};

Result<SecurityInfo> GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION which);
Status SetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION which, PSID owner, PSID group,
                       PACL dacl, PACL sacl);
// A new access list from `entries` merged into `old` (may be null).
Result<LocalMemory<ACL>> SetEntriesInAcl(std::span<EXPLICIT_ACCESS_W> entries, PACL old);

// A SID from a 6-byte authority and up to eight sub-authorities, of which
// the first `count` are used.
Result<Sid> AllocateAndInitializeSid(const std::array<uint8_t, 6>& authority, uint8_t count,
                                     const std::array<uint32_t, 8>& sub_authorities);
// The "S-1-..." text of a SID.
Result<std::string> ConvertSidToStringSid(PSID sid);

Result<Handle> OpenProcess(DWORD access, bool inherit, DWORD process_id);
Result<Handle> OpenProcessToken(HANDLE process, DWORD access);

// A token's information of one class. The buffer is sized by a first call
// that must fail with ERROR_INSUFFICIENT_BUFFER. Only TokenUser is decoded;
// any other class fails with "InfoClass %d not implemented yet".
struct TokenInformation {
  TOKEN_INFORMATION_CLASS info_class = TokenUser;
  std::vector<uint8_t> buffer;
  // The decoded TokenUser record inside `buffer`.
  const TOKEN_USER* user = nullptr;
};
Result<TokenInformation> GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class);

// The module's handle; an empty name means the program itself.
Result<HMODULE> GetModuleHandle(std::string_view name);

}  // namespace kovra::w32

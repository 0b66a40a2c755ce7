/*
 * Wraps the calls for SIDs, access lists, processes and tokens so that what they allocate or open
 * has an owner. Raw results are put into an owner before the status is checked where the system
 * may have allocated something, so error paths free it too. GetSecurityInfo and SetSecurityInfo
 * work on the same parts, and a list built by SetEntriesInAcl can be passed as the dacl of the
 * latter. The pointers inside the returned records are views into memory the record holds and must
 * not outlive it.
 */
#include "kovra-agent-windows/w32/security.h"

#include <fmt/format.h>

#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"

namespace kovra::w32 {

Result<Sid> Sid::Copy(PSID sid) {
  // IsValidSid sets no last error, so the code is given by hand. This check must come first, since
  // GetLengthSid is undefined for an invalid SID.
  if (sid == nullptr || !::IsValidSid(sid)) return Fail(LastErrorFromCode(ERROR_INVALID_SID));
  const DWORD length = ::GetLengthSid(sid);
  Sid copy;
  // Owned at once, so a failed CopySid frees the block on return, after its error has been read.
  copy.memory_.reset(::LocalAlloc(LPTR, length));
  if (!copy.memory_) return Fail(LastError());
  if (!::CopySid(length, copy.memory_.get(), sid)) return Fail(LastError());
  return copy;
}

std::string Sid::String() const {
  auto text = ConvertSidToStringSid(get());
  return text ? *text : text.error().Message();
}

bool Sid::Equals(PSID other) const {
  if (empty() || other == nullptr) return false;
  return ::EqualSid(get(), other) != FALSE;
}

Result<SecurityInfo> GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION which) {
  SecurityInfo info;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(object, type, which, &info.owner, &info.group, &info.dacl, &info.sacl, &descriptor);
  // The owner, group and list pointers lead into this block. Moving the record keeps them valid,
  // because the block itself stays where it is.
  info.descriptor.reset(descriptor);
  if (rc != ERROR_SUCCESS) return Fail(Error(rc));
  return info;
}

Status SetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION which, PSID owner, PSID group,
                       PACL dacl, PACL sacl) {
  const DWORD rc = ::SetSecurityInfo(object, type, which, owner, group, dacl, sacl);
  if (rc != ERROR_SUCCESS) return Fail(Error(rc));
  return {};
}

Result<LocalMemory<ACL>> SetEntriesInAcl(std::span<EXPLICIT_ACCESS_W> entries, PACL old) {
  PACL acl = nullptr;
  const DWORD rc = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), old, &acl);
  LocalMemory<ACL> owned(acl);
  if (rc != ERROR_SUCCESS) return Fail(Error(rc));
  return owned;
}

// Builds the SID with the system's allocator, then returns a copy. Authority {0,0,0,0,0,5} with
// count 1 and a first sub-authority of 18 gives S-1-5-18.
Result<Sid> AllocateAndInitializeSid(const std::array<uint8_t, 6>& authority, uint8_t count,
                                     const std::array<uint32_t, 8>& sub) {
  SID_IDENTIFIER_AUTHORITY id = {};
  for (size_t i = 0; i < authority.size(); ++i) id.Value[i] = authority[i];
  PSID sid = nullptr;
  if (!::AllocateAndInitializeSid(&id, count, sub[0], sub[1], sub[2], sub[3], sub[4], sub[5], sub[6], sub[7],
                                  &sid)) {
    return Fail(LastError());
  }
  // Kept in memory of our own, so that every Sid is freed the same way.
  auto copy = Sid::Copy(sid);
  ::FreeSid(sid);
  // May hold the error of a failed copy; the system's SID has been freed either way.
  return copy;
}

Result<std::string> ConvertSidToStringSid(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return Fail(LastError());
  LocalMemory<wchar_t> owned(text);
  return WCharPtrToString(text);
}

Result<Handle> OpenProcess(DWORD access, bool inherit, DWORD process_id) {
  Handle process(::OpenProcess(access, inherit ? TRUE : FALSE, process_id));
  if (!process) return Fail(LastError());
  return process;
}

Result<Handle> OpenProcessToken(HANDLE process, DWORD access) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, access, &token)) return Fail(LastError());
  return Handle(token);
}

Result<TokenInformation> GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class) {
  if (info_class != TokenUser) {
    return Fail(fmt::format("InfoClass {} not implemented yet", static_cast<int>(info_class)));
  }
  DWORD needed = 0;
  // With no buffer this call is expected to fail and only fill in the needed size, so success is
  // treated as an error.
  if (::GetTokenInformation(token, info_class, nullptr, 0, &needed)) return Fail("Unexpected token size query");
  if (const DWORD code = ::GetLastError(); code != ERROR_INSUFFICIENT_BUFFER) return Fail(LastErrorFromCode(code));
  TokenInformation info;
  info.info_class = info_class;
  info.buffer.resize(needed);
  if (!::GetTokenInformation(token, info_class, info.buffer.data(), needed, &needed)) return Fail(LastError());
  if (info.buffer.size() < sizeof(TOKEN_USER)) return Fail("Short TokenUser information");
  // Points into the vector's heap storage, which stays in place when the record is moved. Resizing
  // the buffer afterwards would leave it dangling.
  info.user = reinterpret_cast<const TOKEN_USER*>(info.buffer.data());
  return info;
}

Result<HMODULE> GetModuleHandle(std::string_view name) {
  HMODULE module = nullptr;
  if (name.empty()) {
    module = ::GetModuleHandleW(nullptr);
  } else {
    auto wide = ToUtf16(name);
    if (!wide) return Fail(wide.error());
    module = ::GetModuleHandleW(wide->c_str());
  }
  // The call does not raise the module's reference count, so the handle must not be passed to
  // FreeLibrary.
  if (module == nullptr) return Fail(LastError());
  return module;
}

}  // namespace kovra::w32

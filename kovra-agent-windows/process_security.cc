/*
 * Reads the user SID from the current process's token and uses it to give the process a new owner
 * and a new access list. The SIDs go back to the caller, which can then test the owner of another
 * object against them. All lookups and the building of the list come before the single call that
 * changes the process, so a failure in an earlier step leaves its security as it was.
 */
#include "kovra-agent-windows/process_security.h"

#include <array>

#include "utils/logging/std_log.h"

namespace kovra::agentwin {
namespace {

// This mask and kUserGranted share no bit. The user also belongs to the world group, so a shared
// bit would be denied to the user as well.
constexpr DWORD kWorldDenied = 0x000C0BFA;
constexpr DWORD kUserGranted = 0x00001405;
constexpr DWORD kInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The entry only borrows `sid`: with TRUSTEE_IS_SID the name field carries the SID pointer itself.
// The SID must stay alive until the ACL has been built from the entry.
EXPLICIT_ACCESS_W accessEntry(ACCESS_MODE mode, DWORD mask, PSID sid) {
  EXPLICIT_ACCESS_W entry = {};
  entry.grfAccessPermissions = mask;
  entry.grfAccessMode = mode;
  entry.grfInheritance = kInheritance;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return entry;
}

}  // namespace

bool ProcessSids::Accepts(PSID owner) const {
  if (owner == nullptr) return false;
  return user.Equals(owner) || default_sid.Equals(owner);
}

Result<w32::Sid> GetUserSid() {
  auto process = w32::OpenProcess(MAXIMUM_ALLOWED, false, ::GetCurrentProcessId());
  if (!process) return Fail(process.error());
  auto token = w32::OpenProcessToken(process->get(), TOKEN_QUERY);
  if (!token) return Fail(token.error());
  auto info = w32::GetTokenInformation(token->get(), TokenUser);
  if (!info) return Fail(info.error());
  // The SID lies inside the buffer that `info` owns, which is released on return, hence the copy.
  return w32::Sid::Copy(info->user->User.Sid);
}

Result<ProcessSids> SetProcessAcl() {
  ProcessSids sids;
  auto user = GetUserSid();
  if (!user) {
    stdlog::Printf("Failed to get SID for current user: {}\n", user.error().Message());
    return Fail(user.error());
  }
  sids.user = std::move(*user);
  auto default_sid = GetUserSid();
  if (!default_sid) {
    stdlog::Printf("Failed to get default SID for current user: {}\n", default_sid.error().Message());
    return Fail(default_sid.error());
  }
  sids.default_sid = std::move(*default_sid);
  auto world = w32::AllocateAndInitializeSid({0, 0, 0, 0, 0, 1}, 1, {0, 0, 0, 0, 0, 0, 0, 0});
  if (!world) {
    stdlog::Printf("Failed to allocate SID for world: {}\n", world.error().Message());
    return Fail(world.error());
  }
  std::array<EXPLICIT_ACCESS_W, 2> entries = {
      accessEntry(DENY_ACCESS, kWorldDenied, world->get()),
      accessEntry(GRANT_ACCESS, kUserGranted, sids.user.get()),
  };
  // With no old ACL to merge, the result holds these two entries alone. SetEntriesInAcl places the
  // deny entry ahead of the grant.
  auto acl = w32::SetEntriesInAcl(entries, nullptr);
  if (!acl) {
    stdlog::Printf("Failed to init ACL: {}\n", acl.error().Message());
    return Fail(acl.error());
  }
  // Group and SACL are null because the flags select only owner and DACL.
  if (auto st = w32::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sids.user.get(),
                                     nullptr, acl->get(), nullptr);
      !st) {
    stdlog::Printf("Failed to set security info: {}\n", st.error().Message());
    return Fail(st.error());
  }
  return sids;
}

}  // namespace kovra::agentwin

/*
 * Does the private file work with the Win32 API: paths go from UTF-8 to UTF-16 for the calls, and
 * GetLastError codes become errors that name the operation and the path. Replacing a file builds
 * an access list for the current user, creates a temporary file with it beside the target, writes,
 * flushes and closes it, then moves it over the target. Since the protection is set at creation,
 * the new content does not sit on disk under the folder's wider access first. Folders get no such
 * list and inherit their access.
 */
#include <windows.h>
#include <sddl.h>

#include <memory>
#include <random>

#include <fmt/format.h>

#include "platform/private_file.h"
#include "platform/system_error.h"
#include "platform/utf16.h"

namespace kovra::platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, which unique_ptr treats as a held
    // handle, so it has to be filtered here as well as null.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// Windows has separate codes for a missing file and for a missing folder on the way to it; both
// count as not found.
bool notFound(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

Error pathError(std::string_view op, std::string_view path, DWORD err) {
  std::string text = fmt::format("{} {}", op, path);
  if (notFound(err)) return Error::Wrap(std::move(text), ErrNotFound());
  return Error::Wrap(std::move(text), SystemError(err));
}

// "O:<user>D:P(A;;FA;;;<user>)": owned by the current user, who alone has
// access, with nothing inherited from the folder.
Result<std::unique_ptr<void, LocalFreer>> ownerOnlyDescriptor() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(LastSystemError());
  Handle token(raw);
  DWORD size = 0;
  // The first call has no buffer and is expected to fail; it only fills in the size for the second
  // one.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::unexpected(LastSystemError());
  }
  wchar_t* sid = nullptr;
  // User.Sid points into buffer, so buffer must stay alive until the conversion is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return std::unexpected(LastSystemError());
  }
  std::unique_ptr<void, LocalFreer> sid_owner(sid);
  const std::wstring sddl = L"O:" + std::wstring(sid) + L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(LastSystemError());
  }
  return std::unique_ptr<void, LocalFreer>(sd);
}

}  // namespace

const Error& ErrNotFound() {
  static const Error err = Error::New("no such file or directory");
  return err;
}

std::string_view PathSeparators() { return "\\/"; }

Result<std::string> ReadWholeFile(const std::string& path) {
  Handle file(CreateFileW(Utf8ToUtf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", path, GetLastError()));
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof(buf), &n, nullptr)) {
      return std::unexpected(pathError("read", path, GetLastError()));
    }
    if (n == 0) return text;
    text.append(buf, n);
  }
}

Status ReplacePrivateFile(const std::string& path, std::string_view data) {
  auto sd = ownerOnlyDescriptor();
  if (!sd) return std::unexpected(Error::Wrap(fmt::format("open {}", path), sd.error()));
  std::random_device rd;
  // CREATE_NEW below refuses a name that exists, so a clash of the random part ends in an "open"
  // error and does not write into a file that was already there.
  const std::string tmp = fmt::format("{}.tmp-{:08x}", path, rd());
  const std::wstring wtmp = Utf8ToUtf16(tmp);
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd->get(), FALSE};
  Handle file(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(pathError("open", tmp, GetLastError()));
  auto fail = [&](std::string_view op, DWORD err) {
    // The handle was opened without sharing, so it must be closed before the file can be deleted.
    file.reset();
    DeleteFileW(wtmp.c_str());
    return std::unexpected(pathError(op, op == "rename" ? path : tmp, err));
  };
  while (!data.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, and pieces of at most 1 MiB keep the cast exact: 2.5 MiB
    // goes out as pieces of 1, 1 and 0.5 MiB.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!WriteFile(file.get(), data.data(), chunk, &written, nullptr)) return fail("write", GetLastError());
    data.remove_prefix(written);
  }
  if (!FlushFileBuffers(file.get())) return fail("write", GetLastError());
  // The move would fail with a sharing violation while this handle is open.
  file.reset();
  if (!MoveFileExW(wtmp.c_str(), Utf8ToUtf16(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", GetLastError());
  }
  return {};
}

Status MakeDirectories(const std::string& path) {
  const std::wstring wpath = Utf8ToUtf16(path);
  const DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  size_t end = path.size();
  while (end > 1 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  // For "C:\a\b" the separator is at 4 and the parent is "C:\a"; for "C:\a" it is at 2, right
  // after the colon, so the recursion ends.
  const size_t sep = path.find_last_of("/\\", end - 1);
  // Stop at a root: "/", "C:\", "\\server\share".
  if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
    if (Status s = MakeDirectories(path.substr(0, sep)); !s) return s;
  }
  if (!CreateDirectoryW(wpath.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    const DWORD now = GetFileAttributesW(wpath.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return std::unexpected(pathError("mkdir", path, err));
  }
  return {};
}

Status MakePrivateDirectories(const std::string& path) { return MakeDirectories(path); }

}  // namespace kovra::platform

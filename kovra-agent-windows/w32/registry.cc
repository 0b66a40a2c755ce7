/*
 * Wraps the registry calls so that callers pass UTF-8 text and get owned keys, values or an error
 * back. Names are converted to UTF-16 first, and a failed conversion returns before the registry
 * is touched. The system calls report through their return value and not through the thread's last
 * error, so that code goes straight into Error. The read, write and delete functions borrow the
 * key and leave it open; only RegCloseKey takes it over.
 */
#include "kovra-agent-windows/w32/registry.h"

#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"

namespace kovra::w32 {
namespace {

// A UTF-16 name for the system; empty stays empty (not null).
Result<std::wstring> wideName(std::string_view name) { return ToUtf16(name); }

// Turns an empty name into null, which the registry calls take as the key itself or its default
// value. The pointer lives only as long as the string it came from.
const wchar_t* orNull(const std::wstring& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

Result<RegistryKey> RegOpenKeyExW(HKEY parent, std::string_view subkey, DWORD options, REGSAM access) {
  auto name = wideName(subkey);
  if (!name) return Fail(name.error());
  HKEY key = nullptr;
  const LSTATUS rc = ::RegOpenKeyExW(parent, name->c_str(), options, access, &key);
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return RegistryKey(key);
}

Result<RegistryKey> RegCreateKeyEx(HKEY parent, std::string_view subkey, std::string_view key_class,
                                   DWORD options, REGSAM access) {
  auto name = wideName(subkey);
  if (!name) return Fail(name.error());
  auto cls = wideName(key_class);
  if (!cls) return Fail(cls.error());
  HKEY key = nullptr;
  const LSTATUS rc = ::RegCreateKeyExW(parent, name->c_str(), 0, cls->empty() ? nullptr : cls->data(), options,
                                       access, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return RegistryKey(key);
}

Status RegCloseKey(RegistryKey key) {
  // The key leaves its owner before the close, otherwise the destructor would close the same
  // handle a second time.
  const LSTATUS rc = ::RegCloseKey(key.release());
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return {};
}

Result<std::string> RegGetValueString(HKEY key, std::string_view subkey, std::string_view value) {
  auto sub = wideName(subkey);
  if (!sub) return Fail(sub.error());
  auto val = wideName(value);
  if (!val) return Fail(val.error());
  wchar_t buffer[512] = {};
  // The size goes in and comes back in bytes, not characters: 512 units are 1024 bytes.
  DWORD size = sizeof(buffer);
  const LSTATUS rc = ::RegGetValueW(key, orNull(*sub), val->c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  // The size includes the terminating NUL that RegGetValueW guarantees.
  size_t units = size / sizeof(wchar_t);
  // For the stored text "abc" the size is 8 bytes, so units is 4 and drops to 3 without the NUL.
  // The check on units keeps the index valid when the size is 0.
  if (units > 0 && buffer[units - 1] == L'\0') --units;
  return FromUtf16(std::wstring_view(buffer, units));
}

Result<uint32_t> RegGetValueDWord(HKEY key, std::string_view subkey, std::string_view value) {
  auto sub = wideName(subkey);
  if (!sub) return Fail(sub.error());
  auto val = wideName(value);
  if (!val) return Fail(val.error());
  DWORD data = 0;
  DWORD size = sizeof(data);
  // The type flag makes the call fail for a value that is not a REG_DWORD, so data is never filled
  // from another type.
  const LSTATUS rc = ::RegGetValueW(key, orNull(*sub), val->c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size);
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return static_cast<uint32_t>(data);
}

// Reads into a guessed buffer and retries until the value fits, so there is no separate size query
// whose answer could go stale. A 3000-byte value fails against the first 1024 bytes, reports 3000,
// and is read on the second pass.
Result<std::vector<uint8_t>> RegGetValueData(HKEY key, std::string_view subkey, std::string_view value) {
  auto sub = wideName(subkey);
  if (!sub) return Fail(sub.error());
  auto val = wideName(value);
  if (!val) return Fail(val.error());
  std::vector<uint8_t> data(1024);
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    // Size must be set anew on each pass, because the call overwrites it with the stored or needed
    // length.
    const LSTATUS rc = ::RegGetValueW(key, orNull(*sub), val->c_str(), RRF_RT_REG_BINARY, nullptr, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // The value may have grown meanwhile: ask again with what it needs now.
      data.resize(size > data.size() ? size : data.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
    // Cuts the buffer down to the bytes really read; a 16-byte value leaves 16 of the 1024.
    data.resize(size);
    return data;
  }
}

Status RegSetValueString(HKEY key, std::string_view value, std::string_view data) {
  auto val = wideName(value);
  if (!val) return Fail(val.error());
  auto text = ToUtf16(data);
  if (!text) return Fail(text.error());
  // The registry wants the size in bytes with the NUL counted: "abc" gives (3 + 1) * 2 = 8.
  const DWORD size = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
  const LSTATUS rc =
      ::RegSetValueExW(key, val->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()), size);
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return {};
}

Status RegSetValueDWord(HKEY key, std::string_view value, uint32_t data) {
  auto val = wideName(value);
  if (!val) return Fail(val.error());
  const DWORD number = data;
  const LSTATUS rc =
      ::RegSetValueExW(key, val->c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number));
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return {};
}

Status RegSetValueData(HKEY key, std::string_view value, std::span<const uint8_t> data) {
  auto val = wideName(value);
  if (!val) return Fail(val.error());
  const LSTATUS rc =
      ::RegSetValueExW(key, val->c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return {};
}

Status RegDeleteValue(HKEY key, std::string_view value) {
  auto val = wideName(value);
  if (!val) return Fail(val.error());
  const LSTATUS rc = ::RegDeleteValueW(key, orNull(*val));
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return {};
}

Status RegDeleteTreeW(HKEY key, std::string_view subkey) {
  auto sub = wideName(subkey);
  if (!sub) return Fail(sub.error());
  // An empty subkey becomes null, and the system then deletes all subkeys and values of the key
  // itself. Check the name before calling if that is not wanted.
  const LSTATUS rc = ::RegDeleteTreeW(key, orNull(*sub));
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return {};
}

// Callers step the index up from 0 and stop at the empty name. Deleting or adding subkeys between
// calls shifts the indexes, so entries may be skipped or repeated.
Result<std::string> RegEnumKeyExW(HKEY key, DWORD index) {
  std::wstring name(65536, L'\0');
  // The length counts characters here, unlike the byte sizes above: the buffer's room going in,
  // the name without its NUL coming out.
  DWORD length = static_cast<DWORD>(name.size());
  const LSTATUS rc = ::RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
  if (rc == ERROR_NO_MORE_ITEMS) return std::string();
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return FromUtf16(std::wstring_view(name.data(), length));
}

Result<RegistryValueName> RegEnumValueW(HKEY key, DWORD index) {
  std::wstring name(32767, L'\0');
  DWORD length = static_cast<DWORD>(name.size());
  DWORD type = 0;
  const LSTATUS rc = ::RegEnumValueW(key, index, name.data(), &length, nullptr, &type, nullptr, nullptr);
  if (rc == ERROR_NO_MORE_ITEMS) return RegistryValueName{};
  // Only running past the end is turned into an empty record; other codes stay errors, so a loop
  // can tell the end from a failure.
  if (rc != ERROR_SUCCESS) return Fail(Error(static_cast<uint32_t>(rc)));
  return RegistryValueName{FromUtf16(std::wstring_view(name.data(), length)), type};
}

}  // namespace kovra::w32

// Registry bindings (advapi32). Every failure is Error(code), so a missing
// key or value is ErrFileNotFound().
//
//   auto key = RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Quendra\\Kovra Agent", "", 0, KEY_ALL_ACCESS);
//   auto endpoint = RegGetValueString(key->get(), "", "CaApiEndpoint");
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "kovra-agent-windows/w32/owned.h"
#include "kovra-agent-windows/w32/win32.h"

namespace kovra::w32 {

Result<RegistryKey> RegOpenKeyExW(HKEY parent, std::string_view subkey, DWORD options, REGSAM access);
// Creates the key or opens it when it exists. An empty class means none.
Result<RegistryKey> RegCreateKeyEx(HKEY parent, std::string_view subkey, std::string_view key_class,
                                   DWORD options, REGSAM access);
// Closes the key now and reports the system's answer.
Status RegCloseKey(RegistryKey key);

// A REG_SZ of up to 511 UTF-16 units (a 1024-byte buffer); a longer one fails
// with the system's ERROR_MORE_DATA. `subkey` may be empty.
Result<std::string> RegGetValueString(HKEY key, std::string_view subkey, std::string_view value);
Result<uint32_t> RegGetValueDWord(HKEY key, std::string_view subkey, std::string_view value);
// A REG_BINARY, exactly the stored bytes: starts with 1024 bytes and grows to
// the size the system reports while it answers ERROR_MORE_DATA.
Result<std::vector<uint8_t>> RegGetValueData(HKEY key, std::string_view subkey, std::string_view value);

// REG_SZ: the UTF-16 text with its terminating NUL.
Status RegSetValueString(HKEY key, std::string_view value, std::string_view data);
Status RegSetValueDWord(HKEY key, std::string_view value, uint32_t data);
Status RegSetValueData(HKEY key, std::string_view value, std::span<const uint8_t> data);
// An empty name deletes the key's default value.
Status RegDeleteValue(HKEY key, std::string_view value);
// Deletes the subkey with everything below it.
Status RegDeleteTreeW(HKEY key, std::string_view subkey);

// The name of the subkey at `index`; an empty name past the last one.
Result<std::string> RegEnumKeyExW(HKEY key, DWORD index);
// The name and type of the value at `index` (no data read); an empty name
// and type 0 past the last one.
struct RegistryValueName {
  std::string name;
  DWORD type = 0;
};
Result<RegistryValueName> RegEnumValueW(HKEY key, DWORD index);

}  // namespace kovra::w32

// The Win32 bindings against the real system (wine in CI): registry values
// and their limits, texts with NUL characters, SIDs, the size of a mapped
// view, and combo-box reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kovra-agent-windows/w32/file_mapping.h"
#include "kovra-agent-windows/w32/registry.h"
#include "kovra-agent-windows/w32/security.h"
#include "kovra-agent-windows/w32/system_error.h"
#include "kovra-agent-windows/w32/text.h"
#include "kovra-agent-windows/w32/window.h"

namespace kovra::w32 {
namespace {

// A registry key of its own under HKEY_CURRENT_USER, removed afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  // The process id in the path keeps test runs that overlap from sharing a key. A failed assertion
  // here skips the test body, so the tests can use key_ without checking it.
  void SetUp() override {
    path_ = fmt::format("Software\\KovraTest\\w32-{}", ::GetCurrentProcessId());
    auto key = RegCreateKeyEx(HKEY_CURRENT_USER, path_, "", 0, KEY_ALL_ACCESS);
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    key_ = std::move(*key);
  }
  void TearDown() override {
    // The fixture's own handle is closed first, because a registry key only disappears once the
    // last handle to it is closed.
    key_.reset();
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, path_);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KovraTest");  // when no other test uses it
  }

  std::string path_;
  RegistryKey key_;
};

// The samples are chosen to show conversion damage: a two-byte UTF-8 letter, a number with its top
// bit set, and bytes that start with 0 and end with 255.
TEST_F(RegistryTest, ValuesRoundTrip) {
  ASSERT_TRUE(RegSetValueString(key_.get(), "Text", "h\xC3\xA9llo").has_value());
  ASSERT_TRUE(RegSetValueDWord(key_.get(), "Number", 0xDEADBEEF).has_value());
  const std::vector<uint8_t> bytes{0, 1, 2, 255};
  ASSERT_TRUE(RegSetValueData(key_.get(), "Bytes", bytes).has_value());
  EXPECT_EQ(*RegGetValueString(key_.get(), "", "Text"), "h\xC3\xA9llo");
  EXPECT_EQ(*RegGetValueDWord(key_.get(), "", "Number"), 0xDEADBEEFu);
  EXPECT_EQ(*RegGetValueData(key_.get(), "", "Bytes"), bytes);

  // A deleted value must read back as the shared file-not-found error, both by identity and by its
  // fixed message.
  ASSERT_TRUE(RegDeleteValue(key_.get(), "Bytes").has_value());
  auto gone = RegGetValueData(key_.get(), "", "Bytes");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrFileNotFound()));
  EXPECT_EQ(gone.error().Message(), "File not found");
}

// A value that exists with another type must be told apart from a missing one, or a caller that
// falls back to a default for missing values would hide the mismatch.
TEST_F(RegistryTest, ValueOfAnotherTypeIsNotFileNotFound) {
  ASSERT_TRUE(RegSetValueDWord(key_.get(), "Number", 7).has_value());
  auto text = RegGetValueString(key_.get(), "", "Number");
  ASSERT_FALSE(text.has_value());
  EXPECT_FALSE(text.error().Is(ErrFileNotFound()));
  // The "(0x" shows that the message carries a system error code.
  EXPECT_NE(text.error().Message().find("(0x"), std::string::npos) << text.error().Message();
}

// The limit lies in reading, not writing: both strings are stored, but only the one with 511
// characters comes back. Binary values have no such limit at the sizes tried here.
TEST_F(RegistryTest, StringLimitAndBinarySizes) {
  ASSERT_TRUE(RegSetValueString(key_.get(), "S511", std::string(511, 'x')).has_value());
  ASSERT_TRUE(RegSetValueString(key_.get(), "S512", std::string(512, 'x')).has_value());
  EXPECT_EQ(RegGetValueString(key_.get(), "", "S511")->size(), 511u);
  EXPECT_FALSE(RegGetValueString(key_.get(), "", "S512").has_value());

  // The sizes go through the same value name, so the last round also shows that an empty value
  // replaces 3000 bytes completely.
  for (size_t size : {size_t{700}, size_t{3000}, size_t{0}}) {
    std::vector<uint8_t> data(size);
    // The pattern wraps at 256, for example index 37 gives 259 and is stored as 3, so shifted or
    // repeated blocks would show up in the comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(RegSetValueData(key_.get(), "Blob", data).has_value());
    EXPECT_EQ(*RegGetValueData(key_.get(), "", "Blob"), data) << size;
  }
}

// Both enumerations report their end as a success with an empty name, not as an error, so the
// loops assert success first and then test the name.
TEST_F(RegistryTest, EnumeratesKeysAndValues) {
  for (const char* name : {"one", "two"}) ASSERT_TRUE(RegCreateKeyEx(key_.get(), name, "", 0, KEY_ALL_ACCESS));
  ASSERT_TRUE(RegSetValueString(key_.get(), "sz", "x").has_value());
  ASSERT_TRUE(RegSetValueDWord(key_.get(), "dw", 1).has_value());
  std::vector<std::string> keys;
  for (DWORD i = 0;; ++i) {
    auto name = RegEnumKeyExW(key_.get(), i);
    ASSERT_TRUE(name.has_value());
    if (name->empty()) break;
    keys.push_back(*name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"one", "two"}));
  std::vector<std::pair<std::string, DWORD>> values;
  for (DWORD i = 0;; ++i) {
    auto value = RegEnumValueW(key_.get(), i);
    ASSERT_TRUE(value.has_value());
    if (value->name.empty()) {
      // The end marker also has type 0, so nothing of the previous value is left in it.
      EXPECT_EQ(value->type, 0u);
      break;
    }
    values.emplace_back(value->name, value->type);
  }
  std::sort(values.begin(), values.end());  // the order is the system's
  EXPECT_EQ(values, (std::vector<std::pair<std::string, DWORD>>{{"dw", REG_DWORD}, {"sz", REG_SZ}}));
  // Deletes the subkey by name below an open key; opening it afterwards must report it as missing.
  ASSERT_TRUE(RegDeleteTreeW(key_.get(), "one").has_value());
  EXPECT_TRUE(RegOpenKeyExW(key_.get(), "one", 0, KEY_READ).error().Is(ErrFileNotFound()));
}

TEST(Text, NulCharactersAreRefusedNotCut) {
  // The explicit length 5 is needed: built from the literal alone, the string would end at the NUL
  // and hold only "ab".
  auto wide = ToUtf16(std::string("ab\0cd", 5));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().Message(), "String contains a NUL character");
  // The same refusal must come through a binding that takes a name, here with a NUL in the middle
  // of three characters.
  EXPECT_FALSE(OpenFileMapping(FILE_MAP_ALL_ACCESS, false, std::string("a\0b", 3)).has_value());
  // The euro sign takes three bytes in UTF-8 and one unit in UTF-16, so the round trip covers a
  // change of length.
  EXPECT_EQ(FromUtf16(*ToUtf16("\xE2\x82\xAC x")), "\xE2\x82\xAC x");
  EXPECT_EQ(WCharPtrToString(nullptr), "");
}

TEST(SystemError, CarriesTheSystemsText) {
  EXPECT_EQ(ErrorToString(ERROR_ACCESS_DENIED).empty(), false);
  const kovra::Error denied = Error(ERROR_ACCESS_DENIED);
  // Access denied is code 5, so the message is the system's text followed by " (0x5)".
  EXPECT_EQ(denied.Message(), ErrorToString(ERROR_ACCESS_DENIED) + " (0x5)");
  // An error built from the code must count as the same as the shared one, so callers can compare
  // without looking at codes.
  EXPECT_TRUE(Error(ERROR_FILE_NOT_FOUND).SameAs(ErrFileNotFound()));
}

TEST(Security, SidsAndTokenUser) {
  // Authority 1 with a single subauthority of 0 gives the text form S-1-1-0; the other seven
  // subauthorities are not counted.
  auto world = AllocateAndInitializeSid({0, 0, 0, 0, 0, 1}, 1, {0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(world.has_value()) << world.error().Message();
  EXPECT_EQ(world->String(), "S-1-1-0");

  auto process = OpenProcess(MAXIMUM_ALLOWED, false, ::GetCurrentProcessId());
  ASSERT_TRUE(process.has_value()) << process.error().Message();
  auto token = OpenProcessToken(process->get(), TOKEN_QUERY);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  auto info = GetTokenInformation(token->get(), TokenUser);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  auto user = Sid::Copy(info->user->User.Sid);
  ASSERT_TRUE(user.has_value());
  // The copy must equal its source, and differ both from another valid SID and from null.
  EXPECT_TRUE(user->Equals(info->user->User.Sid));
  EXPECT_FALSE(user->Equals(world->get()));
  EXPECT_FALSE(user->Equals(nullptr));
  // TokenGroups has the value 2, which is the number in the message.
  EXPECT_EQ(GetTokenInformation(token->get(), TokenGroups).error().Message(), "InfoClass 2 not implemented yet");
}

TEST(FileMapping, ViewBytesStayInsideTheMapping) {
  const std::string name = fmt::format("KovraW32Test{}", ::GetCurrentProcessId());
  auto wide = ToUtf16(name);
  // INVALID_HANDLE_VALUE asks for a mapping backed by the paging file. 5000 is deliberately not a
  // multiple of the page size.
  Handle mapping(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 5000, wide->c_str()));
  ASSERT_TRUE(mapping);
  auto opened = OpenFileMapping(FILE_MAP_ALL_ACCESS, false, name);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  // A length of 0 maps everything from the offset to the end of the mapping.
  auto view = MapViewOfFile(opened->get(), FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  auto bytes = WritableViewBytes(*view);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  SYSTEM_INFO system = {};
  ::GetSystemInfo(&system);
  // The view is measured in whole pages: with pages of 4096 bytes, 5000 becomes 8192, which is at
  // least 5000 and below 9096.
  EXPECT_GE(bytes->size(), 5000u);
  EXPECT_LT(bytes->size(), 5000u + system.dwPageSize);
  EXPECT_FALSE(OpenFileMapping(FILE_MAP_ALL_ACCESS, false, name + "-missing").has_value());
}

TEST(ComboBox, EmptySelectionIsCbErr) {
  auto combo = CreateWindowEx(0, "COMBOBOX", "", WS_POPUP | CBS_DROPDOWN, 0, 0, 100, 100, nullptr, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(combo.has_value()) << combo.error().Message();
  Window owned(*combo);
  // A new combo box has no selection, so this read must fail instead of returning an empty text.
  auto none = GetComboBoxSelectedItemValue(*combo);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "CB_ERR");
  ::SendMessageW(*combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"first"));
  ::SendMessageW(*combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"s\u00E9cond"));
  ::SendMessageW(*combo, CB_SETCURSEL, 1, 0);
  // The literal is split because a hex escape takes in all hex digits that follow, and the "c" of
  // "cond" is one.
  EXPECT_EQ(*GetComboBoxSelectedItemValue(*combo), "s\xC3\xA9" "cond");
  EXPECT_EQ(*GetComboBoxItemValue(*combo, 0), "first");
  // Only indexes 0 and 1 exist, so index 5 must give an error.
  EXPECT_FALSE(GetComboBoxItemValue(*combo, 5).has_value());
}

}  // namespace
}  // namespace kovra::w32

/*
 * Checks the Base64, hex and ASCII helpers against literal expected texts. Base64 cases run from
 * one table through all four forms in both directions, while malformed inputs have a table of
 * their own. The hex tests cover both digit cases, exact error messages and the dump layout down
 * to its blanks. The ASCII tests concentrate on bytes next to the letter ranges and above 0x7F,
 * where a careless fold would go wrong.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/ascii.h"
#include "encoding/base64.h"
#include "encoding/hex.h"

namespace kovra::encoding {
namespace {

// Turns a literal into the byte vector the decoders return. A literal containing a NUL would be
// cut there, since the view is made from a C string.
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }

// One plain text with its expected encoding in each form; raw means without padding.
struct Base64Case {
  std::string plain;
  std::string std_padded, std_raw, url_padded, url_raw;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const Base64Case kCases[] = {
    {"", "", "", "", ""},
    {"f", "Zg==", "Zg", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
    {"\xfb\xf0", "+/A=", "+/A", "-_A=", "-_A"},
};

// Each row is checked both ways, so a mistake shared by encoder and decoder still shows up against
// the literal text.
TEST(Base64Test, EncodesAndDecodesAllFourForms) {
  for (const auto& c : kCases) {
    const struct {
      Base64 form;
      const std::string& text;
    } forms[] = {{Base64::kStd, c.std_padded},
                 {Base64::kRawStd, c.std_raw},
                 {Base64::kUrl, c.url_padded},
                 {Base64::kRawUrl, c.url_raw}};
    for (const auto& f : forms) {
      SCOPED_TRACE(f.text);
      EXPECT_EQ(EncodeBase64(c.plain, f.form), f.text);
      // The has_value() assertion comes before the dereference, because reading the value of a
      // failed result is undefined.
      auto decoded = DecodeBase64(f.text, f.form);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      EXPECT_EQ(*decoded, b(c.plain));
    }
  }
}

TEST(Base64Test, RejectsInputOutsideTheChosenForm) {
  const struct {
    std::string text;
    Base64 form;
  } bad[] = {
      {"Zg", Base64::kStd},          // padding missing
      {"Zg=", Base64::kStd},         // padding short
      {"Zg==", Base64::kRawStd},     // padding in an unpadded form
      {"Zm9v=", Base64::kStd},       // padding after a full quantum
      {"Z", Base64::kRawStd},        // a lone symbol
      {"Zg==Zg==", Base64::kStd},    // data after padding
      {"-_-_", Base64::kStd},        // URL alphabet in the standard form
      {"+/+/", Base64::kRawUrl},     // standard alphabet in the URL form
      {"Zm9v YmFy", Base64::kStd},   // a blank
      {"Zm9v!", Base64::kRawStd},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(DecodeBase64(b.text, b.form).has_value()) << b.text;
  }
  // The offset is zero-based: "Zm9v" takes bytes 0 to 3, so "!" is byte 4.
  auto err = DecodeBase64("Zm9v!", Base64::kRawStd);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "illegal base64 data at input byte 4");
}

// Covers a CR LF pair between two quanta and a line feed at the very end.
TEST(Base64Test, SkipsLineBreaks) {
  auto decoded = DecodeBase64("Zm9v\r\nYmFy\n", Base64::kStd);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, b("foobar"));
}

TEST(HexTest, RoundTripsAndFormats) {
  const std::vector<uint8_t> bytes = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(EncodeHex(bytes), "007fabff");
  EXPECT_EQ(EncodeHexUpper(bytes, " "), "00 7F AB FF");
  EXPECT_EQ(EncodeHexUpper(bytes), "007FABFF");
  EXPECT_EQ(*DecodeHex("007FabFF"), bytes);
  // The second digit of a pair is reported at its own position, 1 here, not at the start of the
  // pair. "abc" has only valid digits, so its length is what fails.
  EXPECT_EQ(DecodeHex("0g").error().Message(), "invalid hex byte at input byte 1");
  EXPECT_EQ(DecodeHex("abc").error().Message(), "odd length hex string");
}

// Seventeen bytes or more force a second line; these 18 leave two for it. The NUL is appended
// separately because a literal would end there, and it must show as a dot. The short line is
// padded so that its bar stays in the same column.
TEST(HexTest, DumpsSixteenBytesALine) {
  std::string text = "ssh-rsa";
  text.push_back('\0');
  text += "0123456789";
  EXPECT_EQ(HexDump(b(text)),
            "00000000  73 73 68 2d 72 73 61 00  30 31 32 33 34 35 36 37  |ssh-rsa.01234567|\n"
            "00000010  38 39                                             |89|\n");
  EXPECT_EQ(HexDump({}), "");
}

// Protocol texts fold only A-Z and a-z: bytes of UTF-8 and other letters of
// Latin-1 stay as they are, whatever the locale says.
TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  // "@", "[", "`" and "{" are the direct neighbours of the two letter ranges, so they catch a
  // bound that is off by one.
  EXPECT_EQ(AsciiLower("Content-TYPE: 1Z@[`{"), "content-type: 1z@[`{");
  EXPECT_EQ(AsciiUpper("y\xc3\xa9s"), "Y\xc3\xa9S");
  EXPECT_EQ(AsciiLower("\xc9T\xc9"), "\xc9t\xc9");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c : std::vector<Case>{{"Transfer-Encoding", "transfer-encoding", true},
                                         {"BEARER", "bearer", true},
                                         {"bearer", "bearers", false},
                                         {"", "", true},
                                         {"@", "`", false},  // 0x40 and 0x60 differ by the case bit
                                         {"\xc9", "\xe9", false}}) {
    // Prints both operands on failure, as the loop alone wouldn't tell which pair broke.
    EXPECT_EQ(AsciiEqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kovra::encoding

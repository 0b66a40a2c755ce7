// URL escaping and UTF-8 repair.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "encoding/url_escape.h"
#include "encoding/utf8.h"

namespace kovra::encoding {
namespace {

// Each row gives one text and its result in both forms, so the differences stand side by side: a
// space is "+" in a query but "%20" in a path, and a literal "+" is escaped only in the query,
// where it would otherwise read as a space.
TEST(UrlEscape, QueryAndPathForms) {
  struct Case {
    std::string text, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"r/o:l@e&x=y$", "r%2Fo%3Al%40e%26x%3Dy%24", "r%2Fo:l@e&x=y$"},
      {"?#%", "%3F%23%25", "%3F%23%25"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.text), c.query) << c.text;
    EXPECT_EQ(PathEscape(c.text), c.path) << c.text;
  }
}

// Covers each way a sequence can be malformed, with the valid neighbours that must pass unchanged.
TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD. Repeating it in a row counts the replaced bytes: "\xE0\x80\xAF"
  // expects three, one per byte.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80", "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"J\xFCrgen", "J" + r + "rgen"},                  // a Latin-1 byte
      {"\xC3", r},                                      // cut short at the end
      {"\xC3(", r + "("},                               // bad continuation
      {"\xC0\xAF", r + r},                              // overlong "/"
      {"\xE0\x80\xAF", r + r + r},                      // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},                      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},              // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},         // U+10FFFF itself
      {"\x80\xBF", r + r},                              // lone continuations
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.out);
    // Ties the two functions together: a text is valid exactly when repair leaves it unchanged.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace kovra::encoding

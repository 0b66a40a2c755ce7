/*
 * Checks the public-suffix rules and the cookie store through their public calls. The store tests
 * pass raw Set-Cookie strings through ParseSetCookie into StoreCookies and compare what CookiesFor
 * returns, mostly with its order. The store runs on the small rule text in kRules, so those
 * results do not depend on the machine; the system list test reads an installed file.
 */
#include "secsh/agent/http/cookie_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "secsh/agent/http/public_suffix_list.h"

namespace kovra::agent::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::string_view kRules =
    "// comment\n"
    "com\n"
    "co.uk\n"
    "uk\n"
    "*.ck\n"
    "!www.ck\n"
    "  github.io   trailing words are ignored\n";

TEST(PublicSuffixListTest, RulesWildcardsExceptionsAndTheImplicitRule) {
  const auto list = PublicSuffixList::FromText(kRules);
  struct Case {
    const char* domain;
    bool is_suffix;
  };
  const Case cases[] = {
      {"com", true},          {"example.com", false}, {"co.uk", true},   {"example.co.uk", false},
      {"anything.ck", true},  {"www.ck", false},      {"a.b.ck", false}, {"github.io", true},
      {"user.github.io", false},
      {"localhost", true},  // a single label is always a suffix
      {"", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(list.IsPublicSuffix(tc.domain), tc.is_suffix) << tc.domain;
  }
}

TEST(PublicSuffixListTest, SystemListIsDebiansFile) {
  auto file = PublicSuffixList::FromFile(kSystemPublicSuffixFile);
  ASSERT_TRUE(file) << file.error().Message() << " (scripts/install-deps installs publicsuffix)";
  // A lower bound notices a truncated or badly parsed file without tying the test to one edition
  // of the list.
  EXPECT_GT(file->size(), 5000u);
  const auto system = SystemPublicSuffixList();
  EXPECT_TRUE(system->IsPublicSuffix("co.uk"));
  EXPECT_TRUE(system->IsPublicSuffix("github.io"));
  EXPECT_FALSE(system->IsPublicSuffix("example.co.uk"));
  EXPECT_FALSE(PublicSuffixList::FromFile("/nonexistent/list.dat"));
}

class CookieStoreTest : public ::testing::Test {
 protected:
  void set(const std::string& url, std::vector<std::string> headers) {
    std::vector<HttpCookie> cookies;
    for (const auto& h : headers) {
      auto c = ParseSetCookie(h);
      // ASSERT_TRUE returns from set alone: a header that does not parse leaves the store
      // unchanged, and the calling test runs on, marked as failed.
      ASSERT_TRUE(c) << h;
      cookies.push_back(*c);
    }
    store_.StoreCookies(url, cookies);
  }
  std::vector<std::pair<std::string, std::string>> sent(const std::string& url) { return store_.CookiesFor(url); }

  // GoogleTest builds a new fixture for each test, so no cookies carry over between tests; within
  // one test they do, and later expectations build on earlier set calls.
  PublicSuffixCookieStore store_{std::make_shared<PublicSuffixList>(PublicSuffixList::FromText(kRules))};
};

TEST_F(CookieStoreTest, DomainRulesAndPublicSuffixes) {
  set("https://www.example.co.uk/", {"site=1; Domain=example.co.uk", "host=2", "suffix=3; Domain=co.uk",
                                     "other=4; Domain=elsewhere.co.uk", "dotted=5; Domain=.EXAMPLE.co.uk"});
  // co.uk is a suffix and elsewhere.co.uk is no parent of the host, so 3 and 4 are dropped. The
  // other three tie on path and creation time and come back in the order they were set.
  EXPECT_THAT(sent("https://www.example.co.uk/"),
              ElementsAre(Pair("site", "1"), Pair("host", "2"), Pair("dotted", "5")));
  // Domain cookies reach sibling hosts; host-only ones do not.
  EXPECT_THAT(sent("https://api.example.co.uk/"), ElementsAre(Pair("site", "1"), Pair("dotted", "5")));
  EXPECT_THAT(sent("https://evil.co.uk/"), IsEmpty());

  // A public suffix may be the Domain of its own host only, as a host-only cookie.
  set("https://github.io/", {"own=1; Domain=github.io"});
  EXPECT_THAT(sent("https://github.io/"), ElementsAre(Pair("own", "1")));
  EXPECT_THAT(sent("https://user.github.io/"), IsEmpty());
  // An address matches only itself.
  set("https://127.0.0.1:8443/", {"ip=1; Domain=127.0.0.1", "wide=2; Domain=0.0.1"});
  // The port plays no part, so a cookie set on 8443 goes to 9443. Domain=0.0.1 is refused although
  // the address ends in it, since addresses are compared whole.
  EXPECT_THAT(sent("https://127.0.0.1:9443/x"), ElementsAre(Pair("ip", "1")));
}

TEST_F(CookieStoreTest, PathSecureOrderReplacementAndExpiry) {
  set("https://h.example.com/a/b/page", {"def=1", "root=2; Path=/", "deep=3; Path=/a/b/c", "sec=4; Secure"});
  // Longer paths first; the default path is the directory of the request.
  EXPECT_THAT(sent("https://h.example.com/a/b/c/d"),
              ElementsAre(Pair("deep", "3"), Pair("def", "1"), Pair("sec", "4"), Pair("root", "2")));
  EXPECT_THAT(sent("https://h.example.com/a/bc"), ElementsAre(Pair("root", "2")));
  // Plain http holds back sec, and deep's path /a/b/c does not cover /a/b/x.
  EXPECT_THAT(sent("http://h.example.com/a/b/x"), ElementsAre(Pair("def", "1"), Pair("root", "2")));
  // A secure cookie never comes from a plain connection.
  set("http://h.example.com/", {"insecure=1; Secure; Path=/"});
  EXPECT_THAT(sent("https://h.example.com/"), ElementsAre(Pair("root", "2")));

  // Same name, domain and path: replaced in place; Max-Age<=0 and a past
  // Expires delete.
  set("https://h.example.com/", {"root=20; Path=/"});
  EXPECT_THAT(sent("https://h.example.com/"), ElementsAre(Pair("root", "20")));
  set("https://h.example.com/a/b/", {"def=x; Max-Age=0", "deep=x; Path=/a/b/c; Expires=Thu, 01 Jan 1970 00:00:10 GMT"});
  // The request path /a/b/ has the default path /a/b, the one def was stored under, so Max-Age=0
  // finds it. deep has to repeat its Path to be found.
  EXPECT_THAT(sent("https://h.example.com/a/b/c/d"), ElementsAre(Pair("sec", "4"), Pair("root", "20")));
}

TEST_F(CookieStoreTest, OneDomainCannotCrowdTheStore) {
  std::vector<std::string> many;
  for (std::size_t i = 0; i < PublicSuffixCookieStore::kMaxCookiesPerDomain + 20; ++i) {
    many.push_back("c" + std::to_string(i) + "=v");
  }
  set("https://noisy.example.com/", many);
  set("https://quiet.example.com/", {"kept=1"});
  // Seventy cookies were set and twenty evicted, all from the noisy domain; the quiet one brings
  // the total to 51.
  EXPECT_EQ(sent("https://noisy.example.com/").size(), PublicSuffixCookieStore::kMaxCookiesPerDomain);
  EXPECT_THAT(sent("https://quiet.example.com/"), ElementsAre(Pair("kept", "1")));
  EXPECT_EQ(store_.size(), PublicSuffixCookieStore::kMaxCookiesPerDomain + 1);
}

}  // namespace
}  // namespace kovra::agent::http

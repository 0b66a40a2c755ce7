/*
 * Checks Set-Cookie parsing and the agent's jar through its public methods. Most jar tests feed
 * header lines through JarUnderTest, then compare two views: Tracked for the exportable set and
 * Cookies for what the inner store would send. The views differ on purpose, since the store also
 * takes cookies from other servers and keeps empty values. Import tests build their text by hand
 * or take it from another jar's export. Tests that depend on the current time compare against
 * bounds or a short lifetime, not fixed instants.
 */
#include "secsh/agent/http/cookie_jar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "encoding/base64.h"
#include "utils/logging/std_log.h"

namespace kovra::agent::http {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A jar over its own RFC 6265 store.
struct JarUnderTest {
  explicit JarUnderTest(std::string_view base) { jar = *AgentCookieJar::New(base); }
  // Plays one response with several Set-Cookie headers. A header that does not parse is left out
  // silently, so a typo in a test shows up as a missing cookie.
  void Set(const std::string& url, std::vector<std::string> headers) {
    std::vector<HttpCookie> cookies;
    for (const auto& h : headers) {
      auto c = ParseSetCookie(h);
      if (c) cookies.push_back(*c);
    }
    jar->SetCookies(url, cookies);
  }
  // Gives "name=value" in the tracked set's name order, which is why tests can use ElementsAre
  // here but need UnorderedElementsAre for the store's cookies.
  std::vector<std::string> TrackedNames() {
    std::vector<std::string> out;
    for (const auto& c : jar->Tracked()) out.push_back(c.name + "=" + c.value);
    return out;
  }
  std::shared_ptr<AgentCookieJar> jar;
};

// A decoding failure is recorded and yields "", so the calling test goes on to its own comparison.
std::string decode(const std::string& b64) {
  auto raw = encoding::DecodeBase64(b64, encoding::Base64::kStd);
  EXPECT_TRUE(raw.has_value());
  return raw ? std::string(raw->begin(), raw->end()) : "";
}

// Now plus `ms` milliseconds, in RFC 3339 with a fraction of a second.
std::string rfc3339In(int ms) {
  using namespace std::chrono;
  // Cut to milliseconds so that the subseconds below fit the three digits of the format.
  const auto t = time_point_cast<milliseconds>(system_clock::now() + milliseconds(ms));
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  // Subtracting the whole days leaves the time of day, which hh_mm_ss splits into its parts.
  const hh_mm_ss hms{t - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::string encode(std::string_view json) { return encoding::EncodeBase64(json, encoding::Base64::kStd); }

// The first header covers every attribute at once, including spaces around the pair, a quoted
// value and an unknown attribute that must be ignored. The domain keeps its leading dot and letter
// case at this stage.
TEST(ParseSetCookieTest, AttributesAndValidity) {
  auto c = ParseSetCookie(
      " SID=\"abc\" ; Path=/auth; Domain=.Example.com; Secure; HttpOnly; SameSite=Strict; Max-Age=60; "
      "Expires=Wed, 21 Oct 2037 07:28:00 GMT; Unknown=1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "SID");
  EXPECT_EQ(c->value, "abc");
  EXPECT_EQ(c->path, "/auth");
  EXPECT_EQ(c->domain, ".Example.com");
  EXPECT_TRUE(c->secure);
  EXPECT_TRUE(c->http_only);
  EXPECT_EQ(c->same_site, SameSite::kStrict);
  EXPECT_EQ(c->max_age, 60);
  ASSERT_TRUE(c->expires);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(c->expires->time_since_epoch()).count(), 2139722880);

  // One header with the expected fields. In max_age, 0 stands for no usable Max-Age and -1 for
  // immediate removal, so "Max-Age=0" must parse to -1.
  struct Case {
    const char* header;
    bool parses;
    long long max_age;
    std::optional<SameSite> same_site;
    bool has_expires;
  };
  // The cap is 400 days: 400 * 86400 = 34560000. Numbers too long for 64 bits still follow their
  // sign, ending at the cap or at -1. Malformed attributes are ignored, while a malformed name or
  // value rejects the whole header.
  const Case cases[] = {
      {"a=1", true, 0, std::nullopt, false},
      {"a=", true, 0, std::nullopt, false},
      {"a=1; Max-Age=0", true, -1, std::nullopt, false},
      {"a=1; Max-Age=-5", true, -1, std::nullopt, false},
      {"a=1; Max-Age=007", true, 0, std::nullopt, false},  // leading zero: ignored
      {"a=1; Max-Age=x", true, 0, std::nullopt, false},
      {"a=1; Max-Age=1-2", true, 0, std::nullopt, false},
      {"a=1; Max-Age=34560000", true, 34560000, std::nullopt, false},  // 400 days
      {"a=1; Max-Age=34560001", true, 34560000, std::nullopt, false},
      {"a=1; Max-Age=9223372036854775807", true, 34560000, std::nullopt, false},
      {"a=1; Max-Age=99999999999999999999999", true, 34560000, std::nullopt, false},
      {"a=1; Max-Age=-99999999999999999999999", true, -1, std::nullopt, false},
      {"a=1; SameSite=Lax", true, 0, SameSite::kLax, false},
      {"a=1; SameSite=none", true, 0, SameSite::kNone, false},
      {"a=1; SameSite=bogus", true, 0, SameSite::kDefault, false},
      {"a=1; Expires=Thu, 01-Jan-1970 00:00:10 GMT", true, 0, std::nullopt, true},
      {"a=1; Expires=tomorrow", true, 0, std::nullopt, false},
      {"a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", true, 0, std::nullopt, true},
      {"novalue", false, 0, std::nullopt, false},
      {"=1", false, 0, std::nullopt, false},
      {"a b=1", false, 0, std::nullopt, false},
      {"a=x\\y", false, 0, std::nullopt, false},
      {"", false, 0, std::nullopt, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.header);
    auto parsed = ParseSetCookie(tc.header);
    // An assertion, so that a wrong parse result ends the test before the fields are compared.
    ASSERT_EQ(parsed.has_value(), tc.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->max_age, tc.max_age);
    EXPECT_EQ(parsed->same_site, tc.same_site);
    EXPECT_EQ(parsed->expires.has_value(), tc.has_expires);
  }
}

TEST(AgentCookieJarTest, TracksOnlyResponsesUnderTheBaseURL) {
  JarUnderTest t("https://kovra.example.com/");
  t.Set("https://kovra.example.com/auth/login?x=1#frag", {"A=1; Path=/auth"});
  // The URL's path is empty and does not begin with the base path "/", so B goes to the store
  // alone.
  t.Set("https://kovra.example.com", {"B=2"});  // lacks the base URL's trailing slash
  t.Set("https://other.example.com/", {"C=3"});
  EXPECT_THAT(t.TrackedNames(), ElementsAre("A=1"));
  // The query and fragment of the response URL are gone from the tracked entry.
  EXPECT_EQ(t.jar->Tracked()[0].url, "https://kovra.example.com/auth/login");

  // Every cookie still reaches the inner store and is sent back as usual.
  EXPECT_THAT(t.jar->Cookies("https://kovra.example.com/auth/x"), UnorderedElementsAre(Pair("A", "1"), Pair("B", "2")));
  EXPECT_THAT(t.jar->Cookies("https://other.example.com/"), ElementsAre(Pair("C", "3")));
  // A is limited to /auth and stays out; B came without a Path from the root and is sent
  // everywhere on its host.
  EXPECT_THAT(t.jar->Cookies("https://kovra.example.com/other"), ElementsAre(Pair("B", "2")));
}

// The server is its scheme, host and port, not a text prefix.
TEST(AgentCookieJarTest, TracksByParsedOrigin) {
  // The second URL differs from the base only in letter case and in spelling out the default port,
  // so it is the same server. In the fourth, the familiar name is user information and the real
  // host follows the "@".
  const struct {
    const char* url;
    bool tracked;
  } cases[] = {
      {"https://kovra.example.com/auth", true},
      {"https://KOVRA.example.com:443/auth", true},
      {"https://kovra.example.com.evil.net/", false},
      {"https://kovra.example.com@evil.net/", false},
      {"https://kovra.example.com:8443/", false},
      {"http://kovra.example.com/", false},
  };
  for (const auto& c : cases) {
    // A new jar for each URL, so that a cookie tracked in one case cannot count in the next.
    JarUnderTest t("https://kovra.example.com");
    t.Set(c.url, {"A=1"});
    EXPECT_EQ(t.TrackedNames().size(), c.tracked ? 1u : 0u) << c.url;
  }
  // A base URL with a path tracks only responses under it.
  JarUnderTest t("https://kovra.example.com:8443/kovra/");
  t.Set("https://kovra.example.com:8443/other/", {"A=1"});
  t.Set("https://kovra.example.com:8443/kovra/auth", {"B=2"});
  EXPECT_THAT(t.TrackedNames(), ElementsAre("B=2"));
}

// A Max-Age near the integer limit lands 400 days ahead, in the store and in
// the tracked set, without overflowing the clock.
TEST(AgentCookieJarTest, HugeMaxAgeIsClampedTo400Days) {
  JarUnderTest t("https://kovra.example.com");
  // Taken before the cookie is set: the expiry is computed from a clock reading between this one
  // and the later one, so it must fall between both plus 400 days, with a second of slack.
  const auto before = std::chrono::system_clock::now();
  t.Set("https://kovra.example.com/", {"A=1; Max-Age=9223372036854775807"});
  ASSERT_EQ(t.jar->Tracked().size(), 1u);
  const auto expiry = t.jar->Tracked()[0].expiry_time;
  EXPECT_GE(expiry, before + std::chrono::hours(24 * 400) - std::chrono::seconds(1));
  EXPECT_LE(expiry, std::chrono::system_clock::now() + std::chrono::hours(24 * 400) + std::chrono::seconds(1));
  EXPECT_THAT(t.jar->Cookies("https://kovra.example.com/"), ElementsAre(Pair("A", "1")));
}

TEST(AgentCookieJarTest, RemovalsAndReplacement) {
  JarUnderTest t("https://kovra.example.com");
  const std::string url = "https://kovra.example.com/";
  // S is already expired on arrival and must never enter the tracked set. The other four are
  // session cookies for the next step.
  t.Set(url, {"E=1", "M=1", "X=1", "Z=1", "S=1; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_THAT(t.TrackedNames(), ElementsAre("E=1", "M=1", "X=1", "Z=1"));
  // Each header uses a different way to remove a tracked cookie: an empty value, a negative
  // Max-Age, and an Expires in the past. Z is not mentioned and must survive.
  t.Set(url, {"E=", "M=1; Max-Age=-1", "X=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_THAT(t.TrackedNames(), ElementsAre("Z=1"));
  // The store keeps a cookie with an empty value, as RFC 6265 does.
  EXPECT_THAT(t.jar->Cookies(url), UnorderedElementsAre(Pair("E", ""), Pair("Z", "1")));

  // One tracked entry per name: the later cookie wins whatever its path.
  t.Set(url, {"Z=2; Path=/a", "Z=3; Path=/b"});
  // Both cookies arrive in one response and are handled in order, so /b replaces /a under the
  // shared name Z.
  ASSERT_EQ(t.jar->Tracked().size(), 1u);
  EXPECT_EQ(t.jar->Tracked()[0].value, "3");
  EXPECT_EQ(t.jar->Tracked()[0].path, "/b");
}

TEST(AgentCookieJarTest, StoredFieldsFollowTheAttributes) {
  JarUnderTest t("https://kovra.example.com");
  const auto before = std::chrono::system_clock::now();
  t.Set("https://kovra.example.com/p", {"session=s; Secure; HttpOnly; SameSite=Lax",
                                        "both=b; Max-Age=3600; Expires=Wed, 21 Oct 2037 07:28:00 GMT",
                                        "exp=e; Expires=Wed, 21 Oct 2037 07:28:00 GMT; Domain=example.com"});
  auto tracked = t.jar->Tracked();
  ASSERT_EQ(tracked.size(), 3u);
  // The indexes follow name order (both, exp, session), not the order of the headers.
  const StoredCookie& both = tracked[0];
  const StoredCookie& exp = tracked[1];
  const StoredCookie& session = tracked[2];
  EXPECT_EQ(session.expires, "");
  EXPECT_EQ(session.same_site, "lax");
  EXPECT_TRUE(session.secure);
  EXPECT_TRUE(session.http_only);
  EXPECT_EQ(exp.expires, "2037-10-21T07:28:00Z");
  EXPECT_EQ(exp.domain, "example.com");
  EXPECT_EQ(exp.same_site, "");
  // Max-Age wins over Expires.
  EXPECT_GE(both.expiry_time, before + std::chrono::seconds(3599));
  EXPECT_LE(both.expiry_time, std::chrono::system_clock::now() + std::chrono::seconds(3601));
  // The exported text has to come from Max-Age as well, not just the time point checked above.
  EXPECT_NE(both.expires, "2037-10-21T07:28:00Z");
}

TEST(AgentCookieJarTest, ExportFormat) {
  JarUnderTest t("https://kovra.example.com");
  auto empty = t.jar->ExportCookies();
  ASSERT_TRUE(empty);
  EXPECT_EQ(decode(*empty), "null");
  // An export of an empty jar must be accepted by import and leave the jar empty.
  EXPECT_TRUE(t.jar->ImportCookies(*empty));
  EXPECT_THAT(t.jar->Tracked(), IsEmpty());

  // The second value holds the three characters that the export escapes, and the query must not
  // appear in the stored URL.
  t.Set("https://kovra.example.com/auth?q=1",
        {"SID=v1; Path=/auth; Secure; HttpOnly; SameSite=Strict; Expires=Wed, 21 Oct 2037 07:28:00 GMT",
         "amp=a&b<c>"});
  auto text = t.jar->ExportCookies();
  ASSERT_TRUE(text);
  // The exact text pins the key order and the compact form. "SID" precedes "amp" because capitals
  // sort before small letters.
  EXPECT_EQ(decode(*text),
            R"([{"url":"https://kovra.example.com/auth","name":"SID","value":"v1","path":"/auth","domain":"",)"
            R"("expires":"2037-10-21T07:28:00Z","secure":true,"http_only":true,"same_site":"strict"},)"
            R"({"url":"https://kovra.example.com/auth","name":"amp","value":"a\u0026b\u003cc\u003e","path":"",)"
            R"("domain":"","expires":"","secure":false,"http_only":false,"same_site":""}])");
}

TEST(AgentCookieJarTest, ImportRestoresStoreAndTrackedSet) {
  JarUnderTest a("https://kovra.example.com");
  a.Set("https://kovra.example.com/", {"keep=1; Max-Age=3600", "session=2", "lax=3; SameSite=Lax; Path=/auth"});
  auto text = a.jar->ExportCookies();
  ASSERT_TRUE(text);

  JarUnderTest b("https://kovra.example.com");
  // A cookie present before the import shows that importing merges: "already" is in neither the
  // text nor the first jar, yet must remain.
  b.Set("https://kovra.example.com/", {"already=0"});
  ASSERT_TRUE(b.jar->ImportCookies(*text));
  EXPECT_THAT(b.TrackedNames(), ElementsAre("already=0", "keep=1", "lax=3", "session=2"));
  EXPECT_THAT(b.jar->Cookies("https://kovra.example.com/auth/x"),
              UnorderedElementsAre(Pair("already", "0"), Pair("keep", "1"), Pair("session", "2"), Pair("lax", "3")));
  // The imported path still applies: "lax" was set for /auth and is not sent to the root.
  EXPECT_THAT(b.jar->Cookies("https://kovra.example.com/"),
              UnorderedElementsAre(Pair("already", "0"), Pair("keep", "1"), Pair("session", "2")));
  auto again = b.jar->ExportCookies();
  ASSERT_TRUE(again);
  EXPECT_EQ(b.jar->Tracked().size(), 4u);
}

TEST(AgentCookieJarTest, ImportSkipsExpiredAndUnusableEntries) {
  JarUnderTest t("https://kovra.example.com");
  // An entry with under a second left comes back without an expiry.
  const std::string json =
      R"([{"url":"https://kovra.example.com/","name":"soon","value":"1","expires":")" + rfc3339In(500) + R"("},)"
      R"({"url":"https://kovra.example.com/","name":"old","value":"1","expires":"2001-01-01T00:00:00Z"},)"
      R"({"url":"https://kovra.example.com/","name":"badexp","value":"1","expires":"yesterday"},)"
      R"({"url":"http://[bad","name":"badurl","value":"1"},)"
      R"({"url":"https://kovra.example.com/","name":"zero","value":"1","expires":"0001-01-01T00:00:00Z"},)"
      R"({"url":"https://kovra.example.com/","name":"far","value":"1","expires":"9999-12-31T23:59:59Z"},)"
      R"({"url":"https://kovra.example.com/","name":"ok","value":"1","expires":"2037-10-21T09:28:00+02:00"}])";
  // Created before the import so that the log lines of skipped entries are captured.
  stdlog::CaptureForTesting log;
  ASSERT_TRUE(t.jar->ImportCookies(encode(json)));
  // Three of the seven entries are missing: "old" has expired, "badexp" has no readable date and
  // "badurl" no readable URL. "zero" counts as having no expiry, and the year 9999 of "far" is
  // pinned to the clock's range. "soon" is kept only if the import runs within its 500 ms.
  EXPECT_THAT(t.TrackedNames(), ElementsAre("far=1", "ok=1", "soon=1", "zero=1"));
  // The store got "soon" with no expiry, so it is still sent even if its half second has passed by
  // now.
  EXPECT_THAT(t.jar->Cookies("https://kovra.example.com/"),
              UnorderedElementsAre(Pair("far", "1"), Pair("ok", "1"), Pair("soon", "1"), Pair("zero", "1")));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Failed to parse stored cookie expiry: "));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Failed to parse stored cookie url: "));
}

TEST(AgentCookieJarTest, BadImportChangesNothing) {
  JarUnderTest t("https://kovra.example.com");
  t.Set("https://kovra.example.com/", {"A=1"});
  // Each text fails at a later stage than the one before: Base64 decoding, JSON parsing, the check
  // for a list, and the type of a field. All of these come before the jar is changed.
  for (const std::string& text : {std::string("%%%not base64"), encode("{not json"), encode(R"({"name":"x"})"),
                                  encode(R"([{"name":"x","secure":"yes"}])")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(t.jar->ImportCookies(text));
  }
  EXPECT_THAT(t.TrackedNames(), ElementsAre("A=1"));
  EXPECT_THAT(t.jar->Cookies("https://kovra.example.com/"), ElementsAre(Pair("A", "1")));
}

}  // namespace
}  // namespace kovra::agent::http

/*
 * Keeps cookies in two places: an inner store that decides what is sent, and a map by name of the
 * server's own cookies that can be exported. A response passes through SetCookies, which feeds the
 * store and then, if the URL lies under the base URL, the map. ExportCookies turns the map into
 * Base64 of JSON; ImportCookies decodes such a text and fills both places again. The mutex guards
 * the map and keeps updates of the two in step, while reads for sending go to the store without
 * it.
 */
#include "secsh/agent/http/cookie_jar.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

#include "encoding/ascii.h"
#include "encoding/base64.h"
#include "utils/logging/std_log.h"
#include "utils/model/time.h"

namespace kovra::agent::http {

namespace {

using Clock = std::chrono::system_clock;

void logLine(const std::string& line) { stdlog::Print(line); }

// RFC 3339 in whole seconds, UTC ("2037-10-21T07:28:00Z").
std::string formatRfc3339(Clock::time_point t) {
  return model::Time::FromUnix(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()).ToRfc3339();
}

// The clock counts nanoseconds and so spans only the years 1678 to 2262;
// instants outside are pinned to its ends.
Clock::time_point toClock(const model::Time& t) {
  using namespace std::chrono;
  constexpr long long kLimit = 9'000'000'000LL;  // seconds, about 285 years
  // The limit stays below the 9,223,372,036 seconds that 64-bit nanoseconds can hold, leaving room
  // for the fraction added next. A year 9999 date becomes 9,000,000,000 seconds, around the year
  // 2255.
  const long long secs = std::clamp<long long>(t.UnixSeconds(), -kLimit, kLimit);
  return Clock::time_point(duration_cast<Clock::duration>(seconds(secs) + nanoseconds(t.Nanos())));
}

// The origin (scheme, host, port with the scheme's default filled in) and the
// path of an absolute URL; nullopt when it is none.
std::optional<UrlOrigin> originOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  UrlOrigin o;
  o.scheme = encoding::AsciiLower(std::string(parsed->scheme()));
  o.host = encoding::AsciiLower(std::string(parsed->encoded_host_address()));
  o.port = std::string(parsed->port());
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  o.path = std::string(parsed->encoded_path());
  if (o.host.empty()) return std::nullopt;
  return o;
}

// Scheme, user information, host and path of a URL: query and fragment dropped.
std::string urlWithoutQuery(std::string_view url) {
  // With neither character present, find_first_of gives npos and substr keeps the whole URL.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string sameSiteText(const std::optional<SameSite>& s) {
  // An absent attribute becomes "", distinct from "default", which stands for an attribute with an
  // unrecognized value. toCookie relies on the difference to restore the same state.
  if (!s) return "";
  switch (*s) {
    case SameSite::kLax:
      return "lax";
    case SameSite::kStrict:
      return "strict";
    case SameSite::kNone:
      return "none";
    case SameSite::kDefault:
      break;
  }
  return "default";
}

StoredCookie toStoredCookie(const HttpCookie& c, const std::string& url) {
  StoredCookie s;
  s.url = urlWithoutQuery(url);
  s.name = c.name;
  s.value = c.value;
  s.path = c.path;
  s.domain = c.domain;
  s.secure = c.secure;
  s.http_only = c.http_only;
  if (c.expires) {
    s.expiry_time = *c.expires;
    s.expires = formatRfc3339(*c.expires);
  }
  // Runs after the Expires step so that Max-Age overrides it: with Max-Age=3600 and an Expires in
  // 2037, the entry ends one hour from now. Zero means that no Max-Age was given.
  if (c.max_age > 0) {
    s.expiry_time = Clock::now() + std::chrono::seconds(c.max_age);
    s.expires = formatRfc3339(s.expiry_time);
  }
  s.same_site = sameSiteText(c.same_site);
  return s;
}

HttpCookie toCookie(const StoredCookie& s) {
  HttpCookie c;
  c.name = s.name;
  c.value = s.value;
  c.path = s.path;
  c.domain = s.domain;
  c.secure = s.secure;
  c.http_only = s.http_only;
  if (!s.expires.empty()) {
    auto t = model::Time::Parse(s.expires);
    if (!t) {
      logLine("Failed to parse cookie expiration: " + t.error().Message());
    } else if (!t->IsZero()) {
      // The expiry is handed on as a remaining lifetime, with `expires` left unset. The cast drops
      // fractions, so 500 ms left gives 0, which means no Max-Age, and the store then gets a
      // cookie without an expiry.
      c.max_age = std::chrono::duration_cast<std::chrono::seconds>(toClock(*t) - Clock::now()).count();
      // A negative Max-Age means removal, so an entry that runs out during the import must not
      // carry one.
      if (c.max_age < 0) c.max_age = 0;
    }
  }
  if (s.same_site == "lax") {
    c.same_site = SameSite::kLax;
  } else if (s.same_site == "none") {
    c.same_site = SameSite::kNone;
  } else if (s.same_site == "strict") {
    c.same_site = SameSite::kStrict;
  } else if (s.same_site == "default") {
    c.same_site = SameSite::kDefault;
  }
  return c;
}

// The ordered JSON type writes keys in the order they are assigned here; the plain type would sort
// them. Reordering these lines changes the export text.
nlohmann::ordered_json toJson(const StoredCookie& s) {
  nlohmann::ordered_json j;
  j["url"] = s.url;
  j["name"] = s.name;
  j["value"] = s.value;
  j["path"] = s.path;
  j["domain"] = s.domain;
  j["expires"] = s.expires;
  j["secure"] = s.secure;
  j["http_only"] = s.http_only;
  j["same_site"] = s.same_site;
  return j;
}

// Reads the list strictly by type but leniently by presence: a missing or null field keeps its
// default, while a wrong type fails the whole text. Nothing is handed out on failure, which lets
// ImportCookies reject a text before touching the jar.
Result<std::vector<StoredCookie>> fromJson(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid character in cookie JSON");
  std::vector<StoredCookie> out;
  // An empty jar exports as null, so null has to read back as an empty list.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Fail("json: cannot unmarshal " + std::string(doc.type_name()) + " into cookie list");
  for (const auto& item : doc) {
    StoredCookie s;
    if (item.is_null()) {
      out.push_back(std::move(s));
      continue;
    }
    if (!item.is_object()) {
      return Fail("json: cannot unmarshal " + std::string(item.type_name()) + " into stored cookie");
    }
    auto text_field = [&](const char* key, std::string& dst) -> Status {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return {};
      if (!it->is_string()) return Fail(std::string("json: cannot unmarshal field \"") + key + "\" into text");
      dst = it->get<std::string>();
      return {};
    };
    auto bool_field = [&](const char* key, bool& dst) -> Status {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return {};
      if (!it->is_boolean()) return Fail(std::string("json: cannot unmarshal field \"") + key + "\" into bool");
      dst = it->get<bool>();
      return {};
    };
    // All nine fields are read before the loop starts; the first failure in this order is the one
    // reported.
    for (auto st : {text_field("url", s.url), text_field("name", s.name), text_field("value", s.value),
                    text_field("path", s.path), text_field("domain", s.domain), text_field("expires", s.expires),
                    bool_field("secure", s.secure), bool_field("http_only", s.http_only),
                    text_field("same_site", s.same_site)}) {
      if (!st) return std::unexpected(st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<AgentCookieJar>> AgentCookieJar::New(std::string_view base_url,
                                                           std::shared_ptr<CookieStore> store) {
  // Relative references such as "/x" pass this check too. They have no origin, so the jar works
  // but tracks nothing.
  if (auto parsed = boost::urls::parse_uri_reference(base_url); !parsed) {
    return Fail("parse \"" + std::string(base_url) + "\": " + parsed.error().message());
  }
  if (!store) store = std::make_shared<PublicSuffixCookieStore>();
  return std::shared_ptr<AgentCookieJar>(
      new AgentCookieJar(std::string(base_url), originOf(base_url), std::move(store)));
}

void AgentCookieJar::SetCookies(const std::string& url, std::span<const HttpCookie> cookies) {
  // One lock spans both steps, so two concurrent responses reach the store and the tracked set in
  // the same order.
  std::lock_guard lock(m_);
  store_->StoreCookies(url, cookies);
  trackLocked(url, cookies);
}

bool AgentCookieJar::isUnderBase(std::string_view url) const {
  // Parsed, not as text: "https://kovra.example.com.evil.net" and
  // "https://kovra.example.com:8443" are other servers than
  // "https://kovra.example.com".
  if (!base_origin_) return false;
  const auto origin = originOf(url);
  return origin && origin->scheme == base_origin_->scheme && origin->host == base_origin_->host &&
         origin->port == base_origin_->port && origin->path.starts_with(base_origin_->path);
}

// The caller must hold m_. The map is keyed by name alone, so a cookie replaces or removes an
// earlier one of that name even if their paths differ.
void AgentCookieJar::trackLocked(const std::string& url, std::span<const HttpCookie> cookies) {
  if (!isUnderBase(url)) return;
  const auto now = Clock::now();
  for (const HttpCookie& c : cookies) {
    const bool removal = c.value.empty() || c.max_age < 0 || (c.expires && *c.expires < now);
    if (removal) {
      cookies_.erase(c.name);
    } else {
      cookies_[c.name] = toStoredCookie(c, url);
    }
  }
}

std::vector<std::pair<std::string, std::string>> AgentCookieJar::Cookies(const std::string& url) {
  return store_->CookiesFor(url);
}

std::vector<StoredCookie> AgentCookieJar::Tracked() {
  std::lock_guard lock(m_);
  std::vector<StoredCookie> out;
  for (const auto& [name, c] : cookies_) out.push_back(c);
  return out;
}

Result<std::string> AgentCookieJar::ExportCookies() {
  std::lock_guard lock(m_);
  std::string json;
  try {
    if (cookies_.empty()) {
      json = "null";
    } else {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& [name, c] : cookies_) list.push_back(toJson(c));
      // Invalid UTF-8 becomes U+FFFD; "<", ">" and "&" are escaped as the
      // platform's JSON encoder writes them.
      const std::string dumped = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // These three characters are no part of JSON syntax and can occur only inside strings, so
      // replacing them in the finished text keeps it valid.
      for (char ch : dumped) {
        switch (ch) {
          case '<':
            json += "\\u003c";
            break;
          case '>':
            json += "\\u003e";
            break;
          case '&':
            json += "\\u0026";
            break;
          default:
            json += ch;
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return encoding::EncodeBase64(json, encoding::Base64::kStd);
}

Status AgentCookieJar::ImportCookies(std::string_view text) {
  auto raw = encoding::DecodeBase64(text, encoding::Base64::kStd);
  if (!raw) return std::unexpected(raw.error());
  // Decoding and parsing finish before the lock is taken and anything is changed. The view points
  // into `raw`; fromJson copies what it keeps.
  auto entries = fromJson(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!entries) return std::unexpected(entries.error());

  std::lock_guard lock(m_);
  const auto now = Clock::now();
  for (StoredCookie& s : *entries) {
    auto parsed = boost::urls::parse_uri_reference(s.url);
    if (!parsed) {
      logLine("Failed to parse stored cookie url: parse \"" + s.url + "\": " + parsed.error().message());
      continue;
    }
    if (!s.expires.empty()) {
      auto t = model::Time::Parse(s.expires);
      if (!t) {
        logLine("Failed to parse stored cookie expiry: " + t.error().Message());
        continue;
      }
      if (!t->IsZero()) {
        // Expired entries are dropped without a log line, unlike those whose date or URL cannot be
        // parsed.
        if (toClock(*t) < now) continue;
        // The export leaves expiry_time out, so it is derived again from the text. Entries with no
        // expiry or the zero time keep the epoch.
        s.expiry_time = toClock(*t);
      }
    }
    const HttpCookie cookie = toCookie(s);
    store_->StoreCookies(s.url, std::span<const HttpCookie>(&cookie, 1));
    // Has to come last, since the assignment moves `s` away after its URL and fields have been
    // used. An entry already tracked under this name is replaced; other names stay.
    cookies_[s.name] = std::move(s);
  }
  return {};
}

}  // namespace kovra::agent::http

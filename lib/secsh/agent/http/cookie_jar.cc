#include "secsh/agent/http/cookie_jar.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

#include "encoding/base64.h"
#include "utils/logging/std_log.h"

namespace kovra::agent::http {

namespace {

using Clock = std::chrono::system_clock;

void logLine(const std::string& line) { stdlog::Print(line); }

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// Strips one pair of surrounding double quotes when allowed, and checks the bytes.
std::optional<std::string> parseCookieValue(std::string_view raw, bool allow_double_quote) {
  if (allow_double_quote && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
  }
  for (unsigned char b : raw) {
    if (!validCookieValueByte(b)) return std::nullopt;
  }
  return std::string(raw);
}

bool parseFixedInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
}

// Civil time to seconds since the epoch (64-bit, any year 1 to 9999).
std::optional<std::chrono::sys_seconds> makeTime(int y, int mo, int d, int h, int mi, int s, int offset_seconds) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) - seconds(offset_seconds);
}

// The clock counts nanoseconds and so spans only the years 1678 to 2262;
// instants outside are pinned to its ends.
Clock::time_point toClock(std::chrono::sys_seconds t, std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  constexpr long long kLimit = 9'000'000'000LL;  // seconds, about 285 years
  const long long secs = std::clamp<long long>(t.time_since_epoch().count(), -kLimit, kLimit);
  return Clock::time_point(duration_cast<Clock::duration>(seconds(secs) + frac));
}

// "Mon, 02 Jan 2006 15:04:05 GMT" or "Mon, 02-Jan-2006 15:04:05 GMT"; the
// zone is taken as UTC.
std::optional<Clock::time_point> parseCookieDate(std::string_view v) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www, DD Mmm YYYY HH:MM:SS ZZZ"
  if (v.size() < 29 || v[3] != ',' || v[4] != ' ') return std::nullopt;
  const char sep = v[7];
  if ((sep != ' ' && sep != '-') || v[11] != sep || v[16] != ' ' || v[19] != ':' || v[22] != ':' || v[25] != ' ') {
    return std::nullopt;
  }
  int d = 0, y = 0, h = 0, mi = 0, s = 0, mo = 0;
  if (!parseFixedInt(v.substr(5, 2), d) || !parseFixedInt(v.substr(12, 4), y) || !parseFixedInt(v.substr(17, 2), h) ||
      !parseFixedInt(v.substr(20, 2), mi) || !parseFixedInt(v.substr(23, 2), s)) {
    return std::nullopt;
  }
  const std::string_view mon = v.substr(8, 3);
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == mon) mo = i + 1;
  }
  if (mo == 0) return std::nullopt;
  for (char c : v.substr(26)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto t = makeTime(y, mo, d, h, mi, s, 0);
  if (!t) return std::nullopt;
  return toClock(*t);
}

std::string formatRfc3339(Clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

struct Instant {
  std::chrono::sys_seconds secs;
  std::chrono::nanoseconds frac{0};
};

// "2006-01-02T15:04:05Z" or with a fraction and/or a "+07:00" offset.
Result<Instant> parseRfc3339(std::string_view v) {
  const std::string bad = "parsing time \"" + std::string(v) + "\" as RFC 3339: invalid date-time";
  if (v.size() < 20 || v[4] != '-' || v[7] != '-' || v[10] != 'T' || v[13] != ':' || v[16] != ':') return Fail(bad);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!parseFixedInt(v.substr(0, 4), y) || !parseFixedInt(v.substr(5, 2), mo) || !parseFixedInt(v.substr(8, 2), d) ||
      !parseFixedInt(v.substr(11, 2), h) || !parseFixedInt(v.substr(14, 2), mi) ||
      !parseFixedInt(v.substr(17, 2), s) || mo < 1 || mo > 12) {
    return Fail(bad);
  }
  std::string_view rest = v.substr(19);
  long long nanos = 0;
  if (rest.starts_with('.')) {
    std::size_t i = 1;
    long long scale = 100000000;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      nanos += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == 1) return Fail(bad);
    rest.remove_prefix(i);
  }
  int offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!parseFixedInt(rest.substr(1, 2), oh) || !parseFixedInt(rest.substr(4, 2), om) || oh > 23 || om > 59) {
      return Fail(bad);
    }
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return Fail(bad);
  }
  auto t = makeTime(y, mo, d, h, mi, s, offset);
  if (!t) return Fail(bad);
  return Instant{*t, std::chrono::nanoseconds(nanos)};
}

// The zero time of the export format ("0001-01-01T00:00:00Z").
bool isZeroTime(const Instant& t) {
  static const auto zero = *makeTime(1, 1, 1, 0, 0, 0, 0);
  return t.secs == zero && t.frac.count() == 0;
}

// Scheme, user information, host and path of a URL: query and fragment dropped.
std::string urlWithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string sameSiteText(const std::optional<SameSite>& s) {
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
    auto t = parseRfc3339(s.expires);
    if (!t) {
      logLine("Failed to parse cookie expiration: " + t.error().Message());
    } else if (!isZeroTime(*t)) {
      c.max_age = std::chrono::duration_cast<std::chrono::seconds>(toClock(t->secs, t->frac) - Clock::now()).count();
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

Result<std::vector<StoredCookie>> fromJson(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid character in cookie JSON");
  std::vector<StoredCookie> out;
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

std::optional<HttpCookie> ParseSetCookie(std::string_view header_value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = header_value.find(';', start);
    parts.push_back(header_value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  const std::string first = trim(parts[0]);
  const std::size_t eq = first.find('=');
  if (eq == std::string::npos) return std::nullopt;
  HttpCookie c;
  c.name = trim(std::string_view(first).substr(0, eq));
  if (c.name.empty() || !std::ranges::all_of(c.name, [](char ch) { return isTokenChar(static_cast<unsigned char>(ch)); })) {
    return std::nullopt;
  }
  auto value = parseCookieValue(std::string_view(first).substr(eq + 1), true);
  if (!value) return std::nullopt;
  c.value = std::move(*value);

  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string part = trim(parts[i]);
    if (part.empty()) continue;
    const std::size_t peq = part.find('=');
    const std::string attr = lower(std::string_view(part).substr(0, peq));
    auto val = parseCookieValue(peq == std::string::npos ? std::string_view() : std::string_view(part).substr(peq + 1),
                                false);
    if (!val) continue;
    if (attr == "samesite") {
      const std::string v = lower(*val);
      c.same_site = v == "lax" ? SameSite::kLax : v == "strict" ? SameSite::kStrict : v == "none" ? SameSite::kNone
                                                                                                   : SameSite::kDefault;
    } else if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.http_only = true;
    } else if (attr == "domain") {
      c.domain = *val;
    } else if (attr == "max-age") {
      long long secs = 0;
      const std::string& v = *val;
      const bool sign = !v.empty() && v[0] == '-';
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || (secs != 0 && v[0] == '0')) continue;
      (void)sign;
      c.max_age = secs <= 0 ? -1 : secs;
    } else if (attr == "expires") {
      c.expires = parseCookieDate(*val);
    } else if (attr == "path") {
      c.path = *val;
    }
  }
  return c;
}

Result<std::shared_ptr<AgentCookieJar>> AgentCookieJar::New(std::string_view base_url) {
  if (auto parsed = boost::urls::parse_uri_reference(base_url); !parsed) {
    return Fail("parse \"" + std::string(base_url) + "\": " + parsed.error().message());
  }
  return std::shared_ptr<AgentCookieJar>(new AgentCookieJar(std::string(base_url)));
}

void AgentCookieJar::AttachStore(std::weak_ptr<CookieStore> store) {
  std::lock_guard lock(m_);
  store_ = std::move(store);
}

void AgentCookieJar::SetCookies(const std::string& url, std::span<const HttpCookie> cookies) {
  std::lock_guard lock(m_);
  if (auto store = store_.lock()) store->StoreCookies(url, cookies);
  trackLocked(url, cookies);
}

void AgentCookieJar::TrackResponse(const std::string& url, std::span<const HttpCookie> cookies) {
  std::lock_guard lock(m_);
  trackLocked(url, cookies);
}

void AgentCookieJar::trackLocked(const std::string& url, std::span<const HttpCookie> cookies) {
  if (!url.starts_with(base_url_)) return;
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
  std::shared_ptr<CookieStore> store;
  {
    std::lock_guard lock(m_);
    store = store_.lock();
  }
  if (!store) return {};
  return store->CookiesFor(url);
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
  auto entries = fromJson(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!entries) return std::unexpected(entries.error());

  std::lock_guard lock(m_);
  auto store = store_.lock();
  const auto now = Clock::now();
  for (StoredCookie& s : *entries) {
    auto parsed = boost::urls::parse_uri_reference(s.url);
    if (!parsed) {
      logLine("Failed to parse stored cookie url: parse \"" + s.url + "\": " + parsed.error().message());
      continue;
    }
    if (!s.expires.empty()) {
      auto t = parseRfc3339(s.expires);
      if (!t) {
        logLine("Failed to parse stored cookie expiry: " + t.error().Message());
        continue;
      }
      if (!isZeroTime(*t)) {
        if (toClock(t->secs, t->frac) < now) continue;
        s.expiry_time = toClock(t->secs, t->frac);
      }
    }
    const HttpCookie cookie = toCookie(s);
    if (store) store->StoreCookies(s.url, std::span<const HttpCookie>(&cookie, 1));
    cookies_[s.name] = std::move(s);
  }
  return {};
}

}  // namespace kovra::agent::http

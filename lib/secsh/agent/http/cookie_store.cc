/*
 * Turns Set-Cookie header values into cookies and decides which of them go back with a later
 * request. ParseSetCookie checks syntax alone; StoreCookies then judges each cookie against the
 * URL it came from, settles its domain, path and expiry, and adds, replaces or deletes an entry.
 * CookiesFor drops what has expired, picks the entries that fit the request and stamps them as
 * used, and evictLocked goes by those stamps when a limit is passed. Both sides reduce URLs
 * through splitUrl, so hosts compare in one form, and mu_ guards entries_.
 */
#include "secsh/agent/http/cookie_store.h"
#include "encoding/ascii.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace kovra::agent::http {

namespace {

using Clock = std::chrono::system_clock;

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Space and comma must pass, because an Expires date such as "Mon, 02 Jan 2006 15:04:05 GMT" goes
// through this check before parseCookieDate sees it.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// Strips one pair of surrounding double quotes when allowed, and checks the bytes.
std::optional<std::string> parseCookieValue(std::string_view raw, bool allow_double_quote) {
  // The size test keeps a lone quote from counting as both ends of a pair; it stays in place and
  // fails the byte check below.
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
  // std::from_chars would accept a leading minus for an int, so digits are checked first. makeTime
  // relies on that: it tests only the upper bounds of hours, minutes and seconds.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
}

// Civil time to seconds since the epoch (64-bit, any year 1 to 9999).
std::optional<std::chrono::sys_seconds> makeTime(int y, int mo, int d, int h, int mi, int s, int offset_seconds) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is let through and carries over, so 23:59:60 becomes 00:00:00 of the next day.
  // ymd.ok() refuses days the month lacks, such as 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) - seconds(offset_seconds);
}

// The clock counts nanoseconds and so spans only the years 1678 to 2262;
// instants outside are pinned to its ends.
Clock::time_point toClock(std::chrono::sys_seconds t, std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  constexpr long long kLimit = 9'000'000'000LL;  // seconds, about 285 years
  // Clamped while still in whole seconds, since converting to nanoseconds first could overflow. A
  // date in the year 9999 comes out around 2255, still far in the future.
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
  // Both separators must be the same, so "02-Jan 2006" is refused. The length check above makes
  // the fixed indexes valid.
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

// The parts of a request URL that cookies are matched against.
struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string path;
  bool is_ip = false;
};

// Gives nullopt for a URL that is not an absolute URI or has no host; StoreCookies then stores
// nothing and CookiesFor returns nothing. The port is left out, so ports of one host share
// cookies, and the path keeps its case and percent-escapes.
std::optional<UrlParts> splitUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.scheme = encoding::AsciiLower(std::string(parsed->scheme()));
  parts.host = encoding::AsciiLower(std::string(parsed->encoded_host_address()));
  const auto kind = parsed->host_type();
  parts.is_ip = kind == boost::urls::host_type::ipv4 || kind == boost::urls::host_type::ipv6 ||
                kind == boost::urls::host_type::ipvfuture;
  parts.path = std::string(parsed->encoded_path());
  if (parts.host.empty()) return std::nullopt;
  // A fully qualified name ("example.com.") is the same host.
  while (!parts.is_ip && parts.host.ends_with('.')) parts.host.pop_back();
  return parts;
}

bool hasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// RFC 6265 5.1.3.
bool domainMatches(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// RFC 6265 5.1.4.
std::string defaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  // Cuts at the last slash: "/a/b/page" gives "/a/b", while "/page" has its last slash at 0 and
  // gives "/", not an empty path.
  const std::size_t last = path.rfind('/');
  return last == 0 ? "/" : std::string(path.substr(0, last));
}

bool pathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path.empty()) request_path = "/";
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // Equal paths returned above, so the request path is longer here and the index is valid. For
  // cookie path "/a/b", "/a/b/x" has '/' at index 4 and matches; "/a/bc" has 'c' there and does
  // not.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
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
  const std::string first(encoding::TrimAscii(parts[0], encoding::kHttpBlanks));
  const std::size_t eq = first.find('=');
  // Only the first '=' splits, so "a=b=c" has the value "b=c". A bare word without '=' is refused.
  if (eq == std::string::npos) return std::nullopt;
  HttpCookie c;
  c.name = encoding::TrimAscii(std::string_view(first).substr(0, eq), encoding::kHttpBlanks);
  if (c.name.empty() || !std::ranges::all_of(c.name, [](char ch) { return isTokenChar(static_cast<unsigned char>(ch)); })) {
    return std::nullopt;
  }
  auto value = parseCookieValue(std::string_view(first).substr(eq + 1), true);
  if (!value) return std::nullopt;
  c.value = std::move(*value);

  // From here on a bad attribute costs only itself, not the cookie. For a repeated Path or Domain
  // the last accepted value stands.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string part(encoding::TrimAscii(parts[i], encoding::kHttpBlanks));
    if (part.empty()) continue;
    const std::size_t peq = part.find('=');
    // Without '=' peq is npos and substr takes the whole part, so a bare "Secure" is found by its
    // name.
    const std::string attr = encoding::AsciiLower(std::string_view(part).substr(0, peq));
    auto val = parseCookieValue(peq == std::string::npos ? std::string_view() : std::string_view(part).substr(peq + 1),
                                false);
    if (!val) continue;
    if (attr == "samesite") {
      const std::string v = encoding::AsciiLower(*val);
      c.same_site = v == "lax" ? SameSite::kLax : v == "strict" ? SameSite::kStrict : v == "none" ? SameSite::kNone
                                                                                                   : SameSite::kDefault;
    } else if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.http_only = true;
    } else if (attr == "domain") {
      c.domain = *val;
    } else if (attr == "max-age") {
      // An optional "-" and digits; no leading zero. Zero and negative ages
      // delete the cookie; ages beyond the limit (however many digits) are
      // the limit, so no expiry computed from them can overflow.
      const std::string_view v = *val;
      const bool negative = v.starts_with('-');
      const std::string_view digits = negative ? v.substr(1) : v;
      if (digits.empty() || !std::ranges::all_of(digits, [](char d) { return d >= '0' && d <= '9'; }) ||
          (digits.size() > 1 && digits[0] == '0')) {
        continue;
      }
      unsigned long long secs = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
      // On overflow std::from_chars leaves secs at 0, which the next test would read as a
      // deletion.
      if (ec == std::errc::result_out_of_range) secs = kMaxCookieAgeSeconds;
      // Deletion is folded into -1 because 0 in max_age means the attribute was absent: "0", "-0"
      // and "-5" give -1, "60" gives 60, and "99999999" gives the limit, 34560000.
      if (negative || secs == 0) {
        c.max_age = -1;
      } else {
        c.max_age = static_cast<long long>(std::min<unsigned long long>(secs, kMaxCookieAgeSeconds));
      }
    } else if (attr == "expires") {
      c.expires = parseCookieDate(*val);
    } else if (attr == "path") {
      c.path = *val;
    }
  }
  return c;
}

void PublicSuffixCookieStore::StoreCookies(const std::string& url, std::span<const HttpCookie> cookies) {
  const auto parts = splitUrl(url);
  if (!parts) return;
  // One instant serves the whole batch, so new cookies of one response tie on creation and
  // last_access, and their position in entries_ settles the order.
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  for (const HttpCookie& c : cookies) {
    // Checked again because a caller may pass cookies that never went through ParseSetCookie.
    if (c.name.empty() || hasControl(c.name) || hasControl(c.value) || hasControl(c.path) || hasControl(c.domain)) {
      continue;
    }
    Entry e;
    e.name = c.name;
    e.value = c.value;
    // Starts as a cookie for this exact host; only the last branch below widens it to a domain.
    e.domain = parts->host;
    e.host_only = true;
    if (!c.domain.empty()) {
      std::string d = encoding::AsciiLower(c.domain);
      if (d.front() == '.') d.erase(0, 1);
      while (d.ends_with('.')) d.pop_back();
      if (d.empty()) continue;
      // A public suffix may name only the host itself, as a host-only cookie.
      if (!parts->is_ip && suffixes_ && suffixes_->IsPublicSuffix(d)) {
        if (d != parts->host) continue;
      } else if (parts->is_ip) {
        if (d != parts->host) continue;
      } else {
        if (!domainMatches(parts->host, d)) continue;
        e.domain = d;
        e.host_only = false;
      }
    }
    // A secure cookie comes only over a secure channel.
    if (c.secure && parts->scheme != "https") continue;
    // A Path that is not absolute counts as absent. Either way the stored path begins with '/',
    // which pathMatches needs to match on whole segments.
    e.path = (!c.path.empty() && c.path.front() == '/') ? c.path : defaultPath(parts->path);
    e.secure = c.secure;
    e.http_only = c.http_only;
    bool expired = false;
    // Max-Age outranks Expires when both are given; with neither, expiry stays empty.
    if (c.max_age > 0) {
      e.expiry = now + std::chrono::seconds(std::min<long long>(c.max_age, kMaxCookieAgeSeconds));
    } else if (c.max_age < 0) {
      expired = true;
    } else if (c.expires) {
      e.expiry = std::min(*c.expires, now + std::chrono::seconds(kMaxCookieAgeSeconds));
      expired = *c.expires <= now;
    }
    e.creation = now;
    e.last_access = now;

    // host_only is part of the identity, so a host-only cookie and a domain cookie of the same
    // name, domain and path can stand side by side.
    auto same = std::ranges::find_if(entries_, [&](const Entry& o) {
      return o.name == e.name && o.domain == e.domain && o.path == e.path && o.host_only == e.host_only;
    });
    if (same != entries_.end()) {
      if (expired) {
        entries_.erase(same);
        continue;
      }
      // Keeping the first creation time leaves the cookie's place in the order of CookiesFor
      // unchanged when its value is updated.
      e.creation = same->creation;
      *same = std::move(e);
      continue;
    }
    if (expired) continue;
    // Copied before the move empties e. evictLocked erases entries while it still compares this
    // name, so it must not refer into entries_.
    const std::string domain = e.domain;
    entries_.push_back(std::move(e));
    evictLocked(domain);
  }
}

// Needs mu_ held. The domain limit comes first, so a host that sets many cookies pushes out its
// own before the overall limit touches others.
void PublicSuffixCookieStore::evictLocked(const std::string& domain) {
  auto oldest = [](const Entry& a, const Entry& b) { return a.last_access < b.last_access; };
  while (std::ranges::count_if(entries_, [&](const Entry& e) { return e.domain == domain; }) >
         static_cast<std::ptrdiff_t>(kMaxCookiesPerDomain)) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // Among equal last_access times the entry stored first goes, as the comparison is strict.
      // The outer loop runs only while the domain is over its limit, so a victim is always found.
      if (it->domain == domain && (victim == entries_.end() || oldest(*it, *victim))) victim = it;
    }
    entries_.erase(victim);
  }
  while (entries_.size() > kMaxCookies) entries_.erase(std::ranges::min_element(entries_, oldest));
}

std::vector<std::pair<std::string, std::string>> PublicSuffixCookieStore::CookiesFor(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto parts = splitUrl(url);
  if (!parts) return out;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  // Expired entries are purged here and not in StoreCookies, so size() and the limits can count
  // cookies already past their expiry.
  std::erase_if(entries_, [&](const Entry& e) { return e.expiry && *e.expiry <= now; });
  // These pointers into entries_ stay valid because the lock is held and nothing is inserted or
  // erased before the function returns.
  std::vector<Entry*> matched;
  for (Entry& e : entries_) {
    const bool host_ok = e.host_only ? parts->host == e.domain : domainMatches(parts->host, e.domain);
    if (!host_ok || !pathMatches(parts->path, e.path)) continue;
    if (e.secure && parts->scheme != "https") continue;
    matched.push_back(&e);
  }
  // Longer paths first, then the older cookie first (RFC 6265 5.4 step 2).
  std::ranges::stable_sort(matched, [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->creation < b->creation;
  });
  for (Entry* e : matched) {
    e->last_access = now;
    out.emplace_back(e->name, e->value);
  }
  return out;
}

std::size_t PublicSuffixCookieStore::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kovra::agent::http

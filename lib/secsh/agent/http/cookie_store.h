// Cookies as the HTTP client keeps them: the parsed Set-Cookie header, the
// store interface the client calls on every hop, and the RFC 6265 store
// (domain and path rules, the public-suffix list, replacement, expiry and
// deletion) that every client has unless it is given another.
//
// Ownership: a PublicSuffixCookieStore owns its cookies and shares its
// public-suffix source; it is safe for any number of threads (one lock,
// never held across a call out).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secsh/agent/http/public_suffix_list.h"

namespace kovra::agent::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

// The longest a cookie lives, as browsers have it: a Max-Age or Expires
// further away counts as 400 days from now.
inline constexpr long long kMaxCookieAgeSeconds = 400LL * 24 * 3600;

// One cookie as a Set-Cookie header gives it.
struct HttpCookie {
  std::string name;
  std::string value;
  std::string path;    // as received, "" if absent
  std::string domain;  // as received, "" if absent
  std::optional<std::chrono::system_clock::time_point> expires;  // Expires attribute
  // Max-Age: 0 when absent, negative for "delete now" (Max-Age<=0 given),
  // positive seconds otherwise, at most kMaxCookieAgeSeconds.
  long long max_age = 0;
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;  // nullopt when the attribute is absent
};

// Parses one Set-Cookie header value; nullopt when its name or value is
// unusable (the cookie is then ignored, as a browser would).
std::optional<HttpCookie> ParseSetCookie(std::string_view header_value);

// The store under an HTTP client.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Stores the cookies a response from `url` set (domain and path rules,
  // replacement and deletion apply).
  virtual void StoreCookies(const std::string& url, std::span<const HttpCookie> cookies) = 0;
  // Name and value of every cookie the store would send to `url`, in the
  // order of the Cookie header.
  virtual std::vector<std::pair<std::string, std::string>> CookiesFor(const std::string& url) = 0;
};

class PublicSuffixCookieStore final : public CookieStore {
 public:
  using Clock = std::chrono::system_clock;

  // Cookies kept at most, in all and per domain; the least recently used go
  // first.
  static constexpr std::size_t kMaxCookies = 3000;
  static constexpr std::size_t kMaxCookiesPerDomain = 50;

  explicit PublicSuffixCookieStore(std::shared_ptr<const PublicSuffixSource> suffixes = SystemPublicSuffixList())
      : suffixes_(std::move(suffixes)) {}

  void StoreCookies(const std::string& url, std::span<const HttpCookie> cookies) override;
  std::vector<std::pair<std::string, std::string>> CookiesFor(const std::string& url) override;

  std::size_t size();

 private:
  struct Entry {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    std::string path;
    bool host_only = true;
    bool secure = false;
    bool http_only = false;
    std::optional<Clock::time_point> expiry;  // nullopt: until the program ends
    Clock::time_point creation{};
    Clock::time_point last_access{};
  };
  void evictLocked(const std::string& domain);

  std::shared_ptr<const PublicSuffixSource> suffixes_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kovra::agent::http

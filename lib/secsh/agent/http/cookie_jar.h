// The agent's cookie jar: an RFC 6265 store (the transport's cookie engine,
// which applies the public-suffix list) plus a tracked set of the server's own
// cookies, at most one per name, that can be exported to a text and imported
// again so that a program keeps its server session between runs.
//
// The tracked set follows every response whose URL begins with the base URL
// as given (redirect hops included). The export text is padded standard
// Base64 of a compact JSON array of objects with the keys "url", "name",
// "value", "path", "domain", "expires", "secure", "http_only", "same_site";
// an empty set exports as the Base64 of null.
//
// Ownership: the jar belongs to one transport (and so to one AgentHttpsClient);
// it reaches the inner store through a weak pointer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kovra::agent::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

// One cookie as a Set-Cookie header gives it.
struct HttpCookie {
  std::string name;
  std::string value;
  std::string path;    // as received, "" if absent
  std::string domain;  // as received, "" if absent
  std::optional<std::chrono::system_clock::time_point> expires;  // Expires attribute
  // Max-Age: 0 when absent, negative for "delete now" (Max-Age<=0 given),
  // positive seconds otherwise.
  long long max_age = 0;
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;  // nullopt when the attribute is absent
};

// Parses one Set-Cookie header value; nullopt when its name or value is
// unusable (the cookie is then ignored, as a browser would).
std::optional<HttpCookie> ParseSetCookie(std::string_view header_value);

// A tracked cookie; the element of the export format.
struct StoredCookie {
  std::string url;      // scheme, user information, host and path of the response URL
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::string expires;  // RFC 3339, "" for a session cookie
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "default", "lax", "strict", "none" or ""
  std::chrono::system_clock::time_point expiry_time{};  // not exported; epoch for a session cookie
};

// The RFC 6265 store under the jar.
class CookieStore {
 public:
  virtual ~CookieStore() = default;
  // Stores the cookies a response from `url` set (domain and path rules,
  // replacement and deletion apply).
  virtual void StoreCookies(const std::string& url, std::span<const HttpCookie> cookies) = 0;
  // Name and value of every cookie the store would send to `url`.
  virtual std::vector<std::pair<std::string, std::string>> CookiesFor(const std::string& url) = 0;
};

class AgentCookieJar {
 public:
  // `base_url` is kept exactly as given (a trailing "/" stays).
  static Result<std::shared_ptr<AgentCookieJar>> New(std::string_view base_url);

  // Hands the cookies of a response from `url` to the inner store and updates
  // the tracked set.
  void SetCookies(const std::string& url, std::span<const HttpCookie> cookies);
  // The cookies the inner store sends to `url` (name, value).
  std::vector<std::pair<std::string, std::string>> Cookies(const std::string& url);

  // The export text of the tracked set.
  Result<std::string> ExportCookies();
  // Restores an export text into the inner store and the tracked set. Bad
  // Base64 or JSON fails and changes nothing; unusable entries are skipped.
  Status ImportCookies(std::string_view text);

  // A copy of the tracked set, ordered by name.
  std::vector<StoredCookie> Tracked();
  const std::string& BaseURL() const { return base_url_; }

  // Internal, for the transport.
  void AttachStore(std::weak_ptr<CookieStore> store);
  // The transport's cookie engine has already stored these; only track them.
  void TrackResponse(const std::string& url, std::span<const HttpCookie> cookies);

 private:
  explicit AgentCookieJar(std::string base_url) : base_url_(std::move(base_url)) {}
  void trackLocked(const std::string& url, std::span<const HttpCookie> cookies);

  std::mutex m_;
  std::weak_ptr<CookieStore> store_;
  std::map<std::string, StoredCookie> cookies_;
  std::string base_url_;
};

}  // namespace kovra::agent::http

// The agent's cookie jar: an RFC 6265 store (which applies the public-suffix
// list) plus a tracked set of the server's own
// cookies, at most one per name, that can be exported to a text and imported
// again so that a program keeps its server session between runs.
//
// The tracked set follows every response from the base URL's server (same
// scheme, host and port, compared parsed) whose path begins with the base
// URL's path as given (redirect hops included). The export text is padded standard
// Base64 of a compact JSON array of objects with the keys "url", "name",
// "value", "path", "domain", "expires", "secure", "http_only", "same_site";
// an empty set exports as the Base64 of null.
//
// Ownership: the jar belongs to one AgentHttpsClient (its HTTP clients call
// it as their cookie store) and owns its inner store.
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
#include "secsh/agent/http/cookie_store.h"

namespace kovra::agent::http {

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

// Scheme, host (lower case) and port (the scheme's default when the URL has
// none) of a URL, and its path as written.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

class AgentCookieJar final : public CookieStore {
 public:
  // `base_url` is kept exactly as given (a trailing "/" stays). `store` is
  // the inner store; null gives an RFC 6265 store over the system's
  // public-suffix list.
  static Result<std::shared_ptr<AgentCookieJar>> New(std::string_view base_url,
                                                     std::shared_ptr<CookieStore> store = nullptr);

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

  // CookieStore, as the HTTP client calls it: SetCookies and Cookies.
  void StoreCookies(const std::string& url, std::span<const HttpCookie> cookies) override {
    SetCookies(url, cookies);
  }
  std::vector<std::pair<std::string, std::string>> CookiesFor(const std::string& url) override {
    return Cookies(url);
  }

 private:
  AgentCookieJar(std::string base_url, std::optional<UrlOrigin> base_origin, std::shared_ptr<CookieStore> store)
      : store_(std::move(store)), base_url_(std::move(base_url)), base_origin_(std::move(base_origin)) {}
  // A response from `url` belongs to the server: same scheme, host and port
  // as the base URL, and a path that begins with the base URL's path.
  bool isUnderBase(std::string_view url) const;
  void trackLocked(const std::string& url, std::span<const HttpCookie> cookies);

  std::mutex m_;
  const std::shared_ptr<CookieStore> store_;  // safe for threads on its own
  std::map<std::string, StoredCookie> cookies_;
  std::string base_url_;
  std::optional<UrlOrigin> base_origin_;  // nullopt: the base URL is not absolute; nothing is tracked
};

}  // namespace kovra::agent::http

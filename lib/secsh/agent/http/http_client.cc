/*
 * Turns one caller request into a chain of single exchanges on the backend and hands back the last
 * response. Do validates the method, the fields and the URL, fixes one deadline, then loops: it
 * adds the store's cookies to a copy of the request, runs the exchange, calls the certificate
 * hook, stores the cookies received, and either returns or rewrites the request for the next hop.
 * Handles share one Core; the redirect flag alone belongs to the handle. AddRootCA changes the
 * backend's TLS policy and the copy kept in Core together, under the Core's mutex.
 */
#include "secsh/agent/http/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "encoding/ascii.h"
#include "crypto/x509.h"
#include "secsh/agent/http/http_backend.h"

namespace kovra::agent::http {

// The state behind every copy of a handle. New refuses a null backend and fills in a default
// cookie store, so code that has checked core_ uses both without another test.
struct HttpClient::Core {
  HttpClientOptions options;
  std::unique_ptr<HttpBackend> backend;
  std::shared_ptr<CookieStore> cookies;
  mutable std::mutex mu;  // guards the roots of options.tls
};

namespace {

using Clock = std::chrono::steady_clock;

// Request errors read like `Get "https://host/path": cause`.
std::string methodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 0; i < word.size(); ++i) {
    word[i] = i == 0 ? encoding::AsciiUpper(word[i]) : encoding::AsciiLower(word[i]);
  }
  return word;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the redirect checks compare. The host is lower-cased so that a hop from "Example.com" to
// "example.com" does not count as a change of host.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case
};

Result<Target> checkUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("parse \"" + url + "\": " + parsed.error().message());
  Target t{encoding::AsciiLower(std::string(parsed->scheme())), encoding::AsciiLower(std::string(parsed->encoded_host()))};
  if (t.scheme != "http" && t.scheme != "https") return Fail("unsupported protocol scheme \"" + t.scheme + "\"");
  if (t.host.empty()) return Fail("no Host in request URL");
  return t;
}

// The URL a Location value points to from `base`.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Fail("failed to parse Location header \"" + location + "\"");
  boost::urls::url out;
  if (auto rv = boost::urls::resolve(*b, *ref, out); !rv) {
    return Fail("failed to resolve Location header \"" + location + "\": " + rv.error().message());
  }
  out.remove_fragment();
  return std::string(out.buffer());
}

// Parses each Set-Cookie field on its own; one that does not parse is left out and the others are
// kept.
std::vector<HttpCookie> setCookies(const HttpResponse& response) {
  std::vector<HttpCookie> out;
  for (const std::string& raw : response.headers.Values("Set-Cookie")) {
    if (auto c = ParseSetCookie(raw)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

Result<HttpClient> HttpClient::New(HttpClientOptions options, bool follow_redirects) {
  HttpBackendOptions backend_options;
  backend_options.tls = options.tls;
  backend_options.connect_timeout = options.connect_timeout;
  backend_options.reuse_connections = options.reuse_connections;
  auto backend = NewHttpBackend(std::move(backend_options));
  if (!backend) return std::unexpected(backend.error());
  return New(std::move(options), std::move(*backend), follow_redirects);
}

Result<HttpClient> HttpClient::New(HttpClientOptions options, std::unique_ptr<HttpBackend> backend,
                                   bool follow_redirects) {
  if (!backend) return Fail("http client without a backend");
  auto core = std::make_shared<Core>();
  // Has to come before options is moved into the core on the next line.
  core->cookies = options.cookies ? options.cookies : std::make_shared<PublicSuffixCookieStore>();
  core->options = std::move(options);
  core->backend = std::move(backend);
  return HttpClient(std::move(core), follow_redirects);
}

HttpClient HttpClient::WithRedirects(bool follow) const { return HttpClient(core_, follow); }

// Works on a copy of the policy and stores it only after the backend has accepted it. A failure on
// the way leaves the kept policy as it was, so RootCAs does not report a root that the backend
// refused.
Status HttpClient::AddRootCA(std::span<const uint8_t> der) const {
  if (!core_) return Fail("http client not initialised");
  auto cert = crypto::Certificate::FromDer(der);
  if (!cert) return std::unexpected(cert.error());
  std::lock_guard lock(core_->mu);
  crypto::TlsPolicy policy = core_->options.tls;
  // An empty optional stands for the system roots. Giving it a value, even an empty list, ends
  // their use, so this happens only when a parsed certificate is about to follow.
  if (!policy.roots) policy.roots.emplace();
  policy.roots->push_back(cert->Der());
  if (auto st = core_->backend->SetTlsPolicy(policy); !st) return st;
  core_->options.tls = std::move(policy);
  return {};
}

// Returns a copy made under the lock, so the caller may keep it while another thread adds a root.
// A handle without a core also gives nullopt.
std::optional<std::vector<std::vector<uint8_t>>> HttpClient::RootCAs() const {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->mu);
  return core_->options.tls.roots;
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  const std::string prefix = methodWord(request.method) + " \"" + request.url + "\"";
  if (!core_) return Fail(prefix, Error::New("http client not initialised"));
  const HttpClientOptions& options = core_->options;
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail(prefix, Error::New("invalid method"));
  }
  // A line break inside a name or value would end the field early and start another one on the
  // wire, so the whole request is refused before anything is sent.
  for (const auto& [name, value] : request.headers.All()) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Fail(prefix, Error::New("invalid header field " + name));
    }
  }
  auto target = checkUrl(request.url);
  if (!target) return Fail(prefix, target.error());
  if (options.https_only && target->scheme != "https") {
    return Fail(prefix, Error::New("refused: only https is allowed"));
  }

  // The deadline is fixed once, before the loop, so redirects share one allowance: with 10 s in
  // total and 7 s spent on the first hop, the second gets 3 s.
  const auto timeout = request.timeout.count() > 0 ? request.timeout : options.request_timeout;
  const std::optional<Clock::time_point> deadline =
      timeout.count() > 0 ? std::optional(Clock::now() + timeout) : std::nullopt;

  HttpRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    ExchangeLimits limits;
    limits.max_body_bytes = options.max_body_bytes;
    limits.max_header_bytes = options.max_header_bytes;
    if (deadline) {
      // Rounding up matters because a limit of zero means no time-out to the backend: 0.4 ms left
      // becomes 1 ms, not 0. Zero or less after rounding means the deadline has passed.
      limits.timeout = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (limits.timeout.count() <= 0) return Fail(prefix, Error::New("request timed out"));
    }

    // The store's cookies go into this copy and not into hop. Otherwise they would pile up over
    // the redirects and reach hosts they were not stored for.
    HttpRequest sent = hop;
    std::string cookie_line;
    for (const auto& [name, value] : core_->cookies->CookiesFor(hop.url)) {
      if (!cookie_line.empty()) cookie_line += "; ";
      cookie_line += name + "=" + value;
    }
    if (!cookie_line.empty()) {
      const std::string own = sent.headers.Get("Cookie");
      sent.headers.Set("Cookie", own.empty() ? cookie_line : own + "; " + cookie_line);
    }

    Exchange ex = core_->backend->Do(sent, limits);
    // Comes before the response is looked at, so the hook also hears of a good handshake whose
    // exchange failed later.
    if (ex.handshake && ex.handshake->completed && options.certificate_hook) {
      const bool verify = options.tls.verify_peer;
      const bool verified = ex.handshake->outcome == crypto::TlsVerifyOutcome::kOk;
      if (!verify || verified) {
        options.certificate_hook(TlsHandshakeInfo{ex.handshake->certificates, verify && verified ? 1 : 0});
      }
    }
    if (!ex.response) {
      if (ex.handshake && ex.handshake->outcome == crypto::TlsVerifyOutcome::kUnknownAuthority) {
        return Fail(prefix, ErrUnknownAuthority());
      }
      return Fail(prefix, ex.response.error());
    }
    HttpResponse response = std::move(*ex.response);
    response.url = hop.url;
    // Stored before the redirect is taken, so that a cookie set by a redirect response can go out
    // on the very next hop.
    if (auto cookies = setCookies(response); !cookies.empty()) core_->cookies->StoreCookies(hop.url, cookies);

    if (!follow_ || !isRedirect(response.status)) return response;
    const std::string location = response.Location();
    if (location.empty()) return response;
    // The counter holds the redirects already followed. Ten are followed, which makes up to eleven
    // exchanges, and the next one fails.
    if (redirects >= kMaxRedirects) return Fail(prefix, Error::New("stopped after 10 redirects"));
    auto next = resolveLocation(hop.url, location);
    if (!next) return Fail(prefix, next.error());
    auto next_target = checkUrl(*next);
    if (!next_target) return Fail(prefix, next_target.error());
    // Never from https down to http: the next hop would carry the body,
    // cookies and credentials in clear.
    if (options.https_only && next_target->scheme != "https") {
      return Fail(prefix, Error::New("redirect to \"" + *next + "\" refused: only https is allowed"));
    }

    // 301, 302 and 303 send anything but GET and HEAD on as a GET without a
    // body; 307 and 308 repeat the request as it was.
    if (response.status != 307 && response.status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    // Credentials the caller meant for one host stay with it.
    if (next_target->host != target->host) {
      hop.headers.Del("Authorization");
      hop.headers.Del("Cookie");
    }
    hop.url = std::move(*next);
    target = std::move(next_target);
  }
}

const Error& ErrUnknownAuthority() {
  static const Error err = Error::New("x509: certificate signed by unknown authority");
  return err;
}

bool IsUnknownAuthorityError(const Error& err) { return err.Is(ErrUnknownAuthority()); }

}  // namespace kovra::agent::http

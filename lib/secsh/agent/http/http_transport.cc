// libcurl (OpenSSL flavour) implementation of HttpTransport.
#include "secsh/agent/http/http_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "crypto/x509.h"
#include "secsh/agent/http/cookie_jar.h"

namespace kovra::agent::http {

namespace {

// A handle given back while this many are waiting is destroyed, and its open connections close
// with it.
constexpr std::size_t kMaxIdleHandles = 8;
// A long because curl_easy_setopt is variadic and reads a long for this option. The error text
// "stopped after 10 redirects" in Do spells the number out, so change both together.
constexpr long kMaxRedirects = 10;
// Counts for a whole Do call: the interim responses and redirect hops add to the same sum, which
// onHeader does not reset.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;

// curl_global_init is not thread-safe before 7.84 and must run once.
void globalInit() {
  // The initialiser of a local static runs once, and other threads that get here at the same
  // moment wait until it has finished.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string methodWord(std::string_view method) {
  // Request errors read like `Get "https://host/path": cause`.
  std::string word(method);
  for (std::size_t i = 0; i < word.size(); ++i) {
    word[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(word[i]))
                                       : std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

// Takes blanks off both ends and line ends off the back, so a raw value " a b \r\n" becomes "a b".
std::string trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Picks the outcomes in which no path to a trusted root was found. Others, such as an expired
// certificate, give false and keep curl's own message in Do.
bool isUnknownAuthorityResult(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

class CurlTransport;

// State of one request, reached from curl's callbacks.
struct Exchange {
  // curl's callbacks are plain functions that receive one pointer, so the transport, its options
  // and its jar are reached through here.
  CurlTransport* transport = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  std::size_t header_bytes = 0;
  // Set by the callback just before it aborts the transfer. curl reports such an abort as a
  // general write error, and this flag lets Do name the real cause.
  bool body_too_large = false;
  bool headers_too_large = false;
  std::vector<std::string> set_cookies;  // Set-Cookie values of the current response
};

// Runs each request on a curl easy handle that it takes from the idle pool or creates, and gives
// back afterwards. Connections stay with the handle that opened them; cookies, DNS results and TLS
// sessions live in the share handle that all the handles use. The share and the TLS hook hold a
// raw pointer to this object, so it must stay where it was constructed.
class CurlTransport final : public HttpTransport, public CookieStore {
 public:
  explicit CurlTransport(HttpTransportOptions options) : options_(std::move(options)) {}

  // The easy handles go first, because curl refuses to free a share that is still in use. Only
  // idle handles are known here, so no request may be running any more.
  ~CurlTransport() override {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  // Kept apart from the constructor so that a failure can be returned. The destructor accepts a
  // half-initialised object, as it checks share_ for null.
  Status Init() {
    globalInit();
    share_ = curl_share_init();
    if (share_ == nullptr) return Fail("could not create the HTTP transport");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    // Handles on different threads use these stores at once, which is why the lock callbacks are
    // installed as well. Connections are not in the list, so a reused connection needs the handle
    // that holds it.
    for (curl_lock_data data : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (curl_share_setopt(share_, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
        return Fail("could not create the HTTP transport");
      }
    }
    // Honour SSL_CERT_FILE and SSL_CERT_DIR as the system roots, like the
    // platform's own TLS stack does.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') system_ca_file_ = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') system_ca_dir_ = dir;
    return {};
  }

  Result<HttpResponse> Do(const HttpRequest& request, bool follow_redirects) override;

  // The DER list answers RootCAs and the PEM text is what curl reads, so both must grow together
  // under the lock. Parsing comes first, so a bad certificate changes neither. The first root also
  // makes setRequestOptions drop the CA file and directory.
  Status AddRootCA(std::span<const uint8_t> der) override {
    auto cert = crypto::Certificate::FromDer(der);
    if (!cert) return std::unexpected(cert.error());
    std::lock_guard lock(roots_mu_);
    if (!roots_) roots_.emplace();
    roots_->push_back(cert->Der());
    roots_pem_ += cert->ToPem();
    return {};
  }

  std::optional<std::vector<std::vector<uint8_t>>> RootCAs() const override {
    std::lock_guard lock(roots_mu_);
    return roots_;
  }

  const std::shared_ptr<AgentCookieJar>& Jar() const override { return options_.jar; }

  // CookieStore: the cookie engine of the share handle.
  void StoreCookies(const std::string& url, std::span<const HttpCookie> cookies) override;
  std::vector<std::pair<std::string, std::string>> CookiesFor(const std::string& url) override;

 private:
  // Each kind of shared data has its own mutex, so a thread using cookies does not hold up one
  // that needs DNS results. The access mode is ignored: readers exclude each other too.
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[lockIndex(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[lockIndex(data)].unlock();
  }
  // Locking and unlocking both go through this mapping, so a value beyond the table still releases
  // the mutex it took.
  static std::size_t lockIndex(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLockSlots ? i : 0;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static CURLcode onSslContext(CURL* easy, void* ssl_ctx, void* user);
  static void onTlsInfo(const SSL* ssl, int where, int ret);

  CURL* acquire();
  void release(CURL* easy, bool reusable);
  CURL* cookieHandle();
  void setFixedOptions(CURL* easy);
  void setRequestOptions(CURL* easy, Exchange& ex, const HttpRequest& request, bool follow_redirects,
                         curl_slist* headers, char* error_buffer);
  void finishResponseHeaders(Exchange& ex);

  static constexpr std::size_t kLockSlots = 16;

  HttpTransportOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLockSlots> share_locks_;

  // Guards roots_ and roots_pem_. The two system_ca_ strings need no lock: Init writes them before
  // the transport is handed out, and later code only reads them.
  mutable std::mutex roots_mu_;
  std::optional<std::vector<std::vector<uint8_t>>> roots_;
  std::string roots_pem_;
  std::string system_ca_file_;
  std::string system_ca_dir_;

  std::mutex idle_mu_;
  // Owned handles that no request is using. acquire passes ownership to its caller, and release
  // takes it back or destroys the handle.
  std::vector<CURL*> idle_;
};

// Takes the handle returned last, whose connections have been idle for the shortest time and are
// the likeliest to be still open. A new handle is created outside the lock. The result is null
// when curl cannot make one.
CURL* CurlTransport::acquire() {
  {
    std::lock_guard lock(idle_mu_);
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy != nullptr) setFixedOptions(easy);
  return easy;
}

// A handle only for reading and writing the shared cookie store.
CURL* CurlTransport::cookieHandle() {
  // Gets none of the fixed options, so the caller must free it with curl_easy_cleanup and not pass
  // it to release: the pool would later give it to Do without callbacks or TLS settings.
  CURL* easy = curl_easy_init();
  if (easy != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  return easy;
}

void CurlTransport::release(CURL* easy, bool reusable) {
  if (reusable) {
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(easy);
      return;
    }
  }
  // Reached for a handle that may not be reused and for one that finds the pool full. The pool's
  // lock is already released here, so closing connections does not hold up other threads.
  curl_easy_cleanup(easy);
}

size_t CurlTransport::onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Tested before the append, so the stored body stays within the limit: with a limit of 10 and 8
  // bytes held, a chunk of 2 fits and a chunk of 3 aborts.
  if (ex->response.body.size() + n > ex->transport->options_.max_body_bytes) {
    ex->body_too_large = true;
    return 0;  // aborts the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

size_t CurlTransport::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->header_bytes += n;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->headers_too_large = true;
    return 0;
  }
  // curl passes one header line at a time, with its line end and without a terminating zero, so
  // the length has to come from n.
  std::string_view line(data, n);
  // What an earlier response left behind is dropped here, so the caller ends up with the fields of
  // the last response alone.
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx or the next redirect hop) starts.
    ex->response.headers = HttpHeaders();
    ex->set_cookies.clear();
    const std::size_t sp = line.find(' ');
    // "HTTP/1.1 200 OK" gives "HTTP/1.1". The status number is not parsed here; Do asks curl for
    // it after the transfer.
    ex->response.proto = trimSpace(line.substr(0, sp));
    return n;
  }
  // The blank line ends the header block. The cookies are handed on now, while curl's effective
  // URL is still that of the response that set them.
  if (line == "\r\n" || line == "\n") {
    ex->transport->finishResponseHeaders(*ex);
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // folded or malformed line: ignored
  std::string name = trimSpace(line.substr(0, colon));
  std::string value = trimSpace(line.substr(colon + 1));
  if (name.empty()) return n;
  if (std::string_view(name).size() == 10 && std::ranges::equal(name, std::string_view("set-cookie"), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    // Has to copy the value, since the Add below moves it into the headers.
    ex->set_cookies.push_back(value);
  }
  ex->response.headers.Add(std::move(name), std::move(value));
  return n;
}

void CurlTransport::finishResponseHeaders(Exchange& ex) {
  if (ex.set_cookies.empty() || !options_.jar) return;
  char* url = nullptr;
  // The string belongs to the handle and must not be freed. Asking at the end of the transfer
  // instead would credit the cookies of every redirect hop to the final URL.
  curl_easy_getinfo(ex.easy, CURLINFO_EFFECTIVE_URL, &url);
  std::vector<HttpCookie> cookies;
  for (const std::string& raw : ex.set_cookies) {
    if (auto c = ParseSetCookie(raw)) cookies.push_back(std::move(*c));
  }
  ex.set_cookies.clear();
  if (!cookies.empty() && url != nullptr) options_.jar->TrackResponse(url, cookies);
}

// Certificate hook plumbing: the SSL_CTX of each new connection carries the
// transport (which outlives its connections), OpenSSL's info callback reports
// the finished handshake, and a mark on the SSL object keeps TLS 1.3
// post-handshake messages (session tickets) from reporting it again.
int transportIndex() {
  // OpenSSL hands out the slot for the whole process, so it is requested once and then used by all
  // transports. SSL objects have a numbering of their own, hence the second index below.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int reportedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The user pointer is the transport and not the Exchange, because a kept-alive connection outlives
// the request that opened it.
CURLcode CurlTransport::onSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_ex_data(ctx, transportIndex(), user);
  SSL_CTX_set_info_callback(ctx, &CurlTransport::onTlsInfo);
  return CURLE_OK;
}

void CurlTransport::onTlsInfo(const SSL* ssl, int where, int) {
  // OpenSSL calls this for many steps of a handshake; only the one that reports its end is of
  // interest.
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* transport = static_cast<CurlTransport*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transportIndex()));
  if (transport == nullptr || !transport->options_.certificate_hook) return;
  if (SSL_get_ex_data(ssl, reportedIndex()) != nullptr) return;
  // Any non-null pointer serves as the mark. It has to be set on the SSL object, as that is what
  // stays the same for the life of one connection.
  SSL_set_ex_data(const_cast<SSL*>(ssl), reportedIndex(), reinterpret_cast<void*>(1));

  TlsHandshakeInfo info;
  // The chain is borrowed from the SSL object and is not freed here. Without one, the hook still
  // runs, with an empty certificate list.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      // The first call only measures. The second writes the bytes and moves its pointer past them,
      // which is why it is given a separate p.
      const int len = i2d_X509(cert, nullptr);
      if (len <= 0) continue;
      std::vector<uint8_t> der(static_cast<std::size_t>(len));
      unsigned char* p = der.data();
      i2d_X509(cert, &p);
      info.raw_certs.push_back(std::move(der));
    }
  }
  // OpenSSL also reports X509_V_OK when the peer presented no certificate, so the result alone
  // proves nothing; a verified chain must exist as well.
  if (transport->options_.verify_peer && SSL_get_verify_result(ssl) == X509_V_OK &&
      SSL_get0_verified_chain(ssl) != nullptr) {
    info.verified_chains = 1;
  }
  transport->options_.certificate_hook(info);
}

// Options that are the same for every request of this transport; pooled
// handles keep them (they are never reset, so that they keep their
// connections).
void CurlTransport::setFixedOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  // Without this curl may use signals for its time-outs, which does not work in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // All three are needed for a full handshake every time: the first ignores open connections, the
  // second closes the new one after use, and the third stops a TLS session from being resumed.
  if (!options_.reuse_connections) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // This is the lowest version accepted, so TLS 1.3 is still negotiated where both sides have it.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options_.agent_tls_profile) curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, "P-521:X25519:P-384:P-256");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options_.verify_peer ? 1L : 0L);
  // The value 2 makes curl require that the certificate matches the host name.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options_.verify_peer ? 2L : 0L);
  // Set only when the environment named a file; otherwise curl's built-in default stays in force.
  // The same goes for the directory.
  if (!system_ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, system_ca_file_.c_str());
  if (!system_ca_dir_.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, system_ca_dir_.c_str());
  if (options_.certificate_hook) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  }
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransport::onBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransport::onHeader);
}

void CurlTransport::setRequestOptions(CURL* easy, Exchange& ex, const HttpRequest& request, bool follow_redirects,
                                      curl_slist* headers, char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  const auto timeout = request.timeout.count() > 0 ? request.timeout : options_.request_timeout;
  // curl takes zero as no time limit, so a zero in the transport's options switches the time-out
  // off. A zero in the request means the options' value instead.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  {
    // Done for each request and not with the fixed options, so that pooled handles made before
    // AddRootCA get the new roots too. The blob is copied because another thread may extend
    // roots_pem_, and so move its buffer, once the lock is released.
    std::lock_guard lock(roots_mu_);
    if (roots_) {
      // Only the added roots: no bundle file, no directory.
      curl_blob blob{roots_pem_.data(), roots_pem_.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // HTTPGET clears whatever method the handle's last request used.
  const std::string& m = request.method;
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // The custom method word is a separate setting that HTTPGET leaves alone: a DELETE from the
  // handle's last request would otherwise go out in place of GET.
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (m == "GET") {
    return;
  }
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    // The explicit size lets a body contain zero bytes, where curl would otherwise stop counting.
    // curl does not copy the body, so the request must live until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    // Replaces only the method word. With a body, POSTFIELDS makes curl send it as for a POST, but
    // under this name; without one, the request keeps the form of a GET.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

Result<HttpResponse> CurlTransport::Do(const HttpRequest& request, bool follow_redirects) {
  const std::string prefix = methodWord(request.method) + " \"" + request.url + "\"";
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
    return Fail(prefix, Error::New("invalid method"));
  }

  // Header list: the caller's fields, and nothing curl would add on its own
  // (no Accept, no Expect, no form Content-Type).
  curl_slist* headers = nullptr;
  // curl copies the text, so the temporary strings passed in may go away after the call.
  auto append = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  for (const auto& [name, value] : request.headers.All()) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(headers);
      return Fail(prefix, Error::New("invalid header field " + name));
    }
    // To curl, "Name:" with nothing after it means that the header is to be left out, and "Name;"
    // means that it is sent with an empty value. The three lines after the loop rely on the first
    // form.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.headers.Has("Accept")) append("Accept:");
  if (!request.headers.Has("Expect")) append("Expect:");
  if (!request.headers.Has("Content-Type")) append("Content-Type:");

  CURL* easy = acquire();
  if (easy == nullptr) {
    curl_slist_free_all(headers);
    return Fail(prefix, Error::New("could not create an HTTP request"));
  }
  Exchange ex;
  ex.transport = this;
  ex.easy = easy;
  char error_buffer[CURL_ERROR_SIZE] = {};
  setRequestOptions(easy, ex, request, follow_redirects, headers, error_buffer);

  const CURLcode rc = curl_easy_perform(easy);
  // The handle may go back to the pool: forget what lives only in this call.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  // curl uses the list in place, without a copy, so it may be freed only after the transfer, once
  // the handle no longer points to it.
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    long verify_result = X509_V_OK;
    // Must be read before release, which destroys the handle on this path. A failed handle is not
    // pooled, so its connections are not used again.
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    release(easy, false);
    // The transport's own limits are tested before curl's code, which for both of them says only
    // that writing failed.
    if (ex.body_too_large) return Fail(prefix, Error::New("response body too large"));
    if (ex.headers_too_large) return Fail(prefix, Error::New("response headers too large"));
    if (rc == CURLE_PEER_FAILED_VERIFICATION && isUnknownAuthorityResult(verify_result)) {
      return Fail(prefix, ErrUnknownAuthority());
    }
    std::string cause = curl_easy_strerror(rc);
    // The buffer holds the details of this one failure and so wins over the general text for the
    // code. It stays empty when curl had nothing to add.
    if (error_buffer[0] != '\0') cause = error_buffer;
    if (rc == CURLE_TOO_MANY_REDIRECTS) cause = "stopped after 10 redirects";
    return Fail(prefix, Error::New(cause));
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  ex.response.status = static_cast<int>(status);
  // Copied before release, since the string belongs to the handle, which another thread may take
  // as soon as it is back in the pool.
  ex.response.url = effective != nullptr ? effective : request.url;
  release(easy, true);
  // A member of a local object is not moved implicitly on return; without std::move the whole body
  // would be copied.
  return std::move(ex.response);
}

// The cookie engine keeps cookies in the Netscape layout; a cookie handed in
// from outside a transfer is checked against the URL as RFC 6265 asks before
// it is written in that layout.
struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string path;
  bool is_ip = false;
};

std::optional<UrlParts> splitUrl(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  UrlParts parts;
  parts.scheme = std::string(parsed->scheme());
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  parts.host = std::string(parsed->encoded_host_address());
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto kind = parsed->host_type();
  parts.is_ip = kind == boost::urls::host_type::ipv4 || kind == boost::urls::host_type::ipv6 ||
                kind == boost::urls::host_type::ipvfuture;
  parts.path = std::string(parsed->encoded_path());
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

// A tab or line break inside a cookie would shift the fields of the tab-separated line that
// StoreCookies builds. The cast keeps bytes from 0x80 up from counting as negative and so as
// control characters.
bool hasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The character before the suffix must be a dot. For "example.com", the host "a.example.com" has
// one at index 13 - 11 - 1 = 1 and matches, while "badexample.com" has a "d" at index 2 and does
// not.
bool domainMatches(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// Cuts the path at its last slash: "/a/b" gives "/a", while "/a" and an empty path give "/".
std::string defaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  const std::size_t last = path.rfind('/');
  return last == 0 ? "/" : std::string(path.substr(0, last));
}

// A prefix counts only at a segment boundary: "/docs" covers "/docs/x" but not "/docsx". The index
// is in range, as a longer request path is the only case left by then.
bool pathMatches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path.empty()) request_path = "/";
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

void CurlTransport::StoreCookies(const std::string& url, std::span<const HttpCookie> cookies) {
  const auto parts = splitUrl(url);
  if (!parts) return;
  CURL* easy = cookieHandle();
  if (easy == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  for (const HttpCookie& c : cookies) {
    if (c.name.empty() || hasControl(c.name) || hasControl(c.value) || hasControl(c.path) || hasControl(c.domain)) {
      continue;
    }
    // Without a Domain attribute the cookie is for this exact host, which the FALSE in the second
    // field of the line expresses.
    std::string domain = parts->host;
    bool tailmatch = false;
    if (!c.domain.empty()) {
      std::string d = c.domain;
      if (d.front() == '.') d.erase(0, 1);
      for (char& ch : d) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (d.empty()) continue;
      if (parts->is_ip) {
        // Addresses have no parent domains, so the attribute must equal the host, and the cookie
        // stays bound to it.
        if (d != parts->host) continue;
      } else {
        // The domain must cover the host that sets the cookie, and a single label such as "com" is
        // refused.
        if (!domainMatches(parts->host, d) || d.find('.') == std::string::npos) continue;
        domain = "." + d;
        tailmatch = true;
      }
    }
    if (c.secure && parts->scheme != "https") continue;
    // A Path that is missing or does not start with a slash is replaced by the directory of the
    // request URL.
    const std::string path = (!c.path.empty() && c.path.front() == '/') ? c.path : defaultPath(parts->path);
    // Zero means a session cookie in this layout. A non-zero max_age goes before expires: 60 at
    // second 1000 gives 1060.
    long long expiry = 0;
    if (c.max_age > 0) {
      expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + c.max_age;
    } else if (c.max_age < 0) {
      // One second after the epoch is long past, so curl drops the stored cookie of that name.
      // Zero would turn it into a session cookie instead.
      expiry = 1;
    } else if (c.expires) {
      // The lower bound keeps a date at or before the epoch from becoming zero, which would make
      // an expired cookie last for the session.
      expiry = std::max<long long>(
          1, std::chrono::duration_cast<std::chrono::seconds>(c.expires->time_since_epoch()).count());
    }
    const std::string line = std::string(c.http_only ? "#HttpOnly_" : "") + domain + "\t" +
                             (tailmatch ? "TRUE" : "FALSE") + "\t" + path + "\t" + (c.secure ? "TRUE" : "FALSE") +
                             "\t" + std::to_string(expiry) + "\t" + c.name + "\t" + c.value;
    // Goes into the store of the share handle, so it outlives this temporary handle and is seen by
    // the other handles.
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
  }
  curl_easy_cleanup(easy);
}

std::vector<std::pair<std::string, std::string>> CurlTransport::CookiesFor(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto parts = splitUrl(url);
  if (!parts) return out;
  CURL* easy = cookieHandle();
  if (easy == nullptr) return out;
  curl_slist* list = nullptr;
  // curl builds a new list here, which must be freed below; the views taken from its lines are
  // valid until then.
  curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    std::string_view line(item->data);
    if (line.starts_with("#HttpOnly_")) line.remove_prefix(10);
    std::vector<std::string_view> f;
    std::size_t start = 0;
    // Cuts at the first six tabs only; whatever follows is the value. A line with fewer tabs is
    // skipped.
    while (f.size() < 6) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      f.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (f.size() != 6) continue;
    const std::string_view value = line.substr(start);
    std::string_view domain = f[0];
    const bool tailmatch = f[1] == "TRUE";
    if (domain.starts_with('.')) domain.remove_prefix(1);
    // A cookie stored with a Domain attribute also serves subdomains; one stored without it, or
    // any cookie on an IP address, needs the exact host.
    const bool host_ok = tailmatch && !parts->is_ip ? domainMatches(parts->host, domain) : parts->host == domain;
    if (!host_ok || !pathMatches(parts->path, f[2])) continue;
    if (f[3] == "TRUE" && parts->scheme != "https") continue;
    long long expiry = 0;
    std::from_chars(f[4].data(), f[4].data() + f[4].size(), expiry);
    // Zero marks a session cookie and passes; any other time that has been reached excludes the
    // cookie.
    if (expiry != 0 && expiry <= now) continue;
    out.emplace_back(std::string(f[5]), std::string(value));
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return out;
}

}  // namespace

Result<std::shared_ptr<HttpTransport>> HttpTransport::New(HttpTransportOptions options) {
  // Init registers the object's address with curl, so the transport is put in its final place on
  // the heap first.
  auto transport = std::make_shared<CurlTransport>(std::move(options));
  if (auto st = transport->Init(); !st) return std::unexpected(st.error());
  // Comes after Init because the store works through the share handle, which does not exist before
  // that.
  if (const auto& jar = transport->Jar()) jar->AttachStore(std::static_pointer_cast<CookieStore>(transport));
  return std::static_pointer_cast<HttpTransport>(transport);
}

}  // namespace kovra::agent::http

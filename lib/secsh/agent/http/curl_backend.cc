// libcurl (OpenSSL flavour) implementation of HttpBackend: the one file that
// includes libcurl. TLS is set up by crypto::TlsClientContext on the
// library context curl makes for each connection; this file sees only
// opaque pointers and the project's verify outcome.
//
// Connections: each pooled handle keeps its own kept-alive connections, and
// an exchange takes the handle used last, so exchanges one after another
// reuse one connection (one TLS handshake per server); concurrent exchanges
// open further connections, resuming the TLS session where the server
// allows.
#include "secsh/agent/http/http_backend.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <string_view>
#include <utility>

#include "crypto/tls_client_context.h"
#include "encoding/ascii.h"

namespace kovra::agent::http {

namespace {

constexpr std::size_t kMaxIdleHandles = 8;

// curl_global_init is not thread-safe before 7.84 and must run once.
void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// What the TLS layer reported during the exchange running on this thread.
// curl_easy_perform runs its callbacks on the calling thread.
struct ExchangeTls {
  const crypto::TlsClientContext* context = nullptr;
  bool handshake_done = false;
  crypto::TlsPeer peer;
};
thread_local ExchangeTls* tCurrent = nullptr;

// State of one exchange, reached from curl's callbacks.
struct Reading {
  HttpResponse response;
  ExchangeLimits limits;
  std::size_t header_bytes = 0;
  bool body_too_large = false;
  bool headers_too_large = false;
};

class CurlBackend final : public HttpBackend {
 public:
  explicit CurlBackend(HttpBackendOptions options)
      : options_(std::move(options)), verify_peer_(options_.tls.verify_peer) {}

  ~CurlBackend() override {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Status Init() {
    globalInit();
    share_ = curl_share_init();
    if (share_ == nullptr) return Fail("could not create the HTTP transport");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlBackend::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlBackend::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (curl_share_setopt(share_, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
        return Fail("could not create the HTTP transport");
      }
    }
    return {};
  }

  Exchange Do(const HttpRequest& request, const ExchangeLimits& limits) override;

  Status SetTlsPolicy(const crypto::TlsPolicy& policy) override {
    std::lock_guard lock(tls_mu_);
    options_.tls = policy;
    options_.tls.verify_peer = verify_peer_;
    tls_.reset();  // built again by the next exchange
    return {};
  }

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlBackend*>(user)->share_locks_[lockIndex(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlBackend*>(user)->share_locks_[lockIndex(data)].unlock();
  }
  static std::size_t lockIndex(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLockSlots ? i : 0;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static CURLcode onSslContext(CURL* easy, void* ssl_ctx, void* user);

  Result<std::shared_ptr<const crypto::TlsClientContext>> tlsContext();
  CURL* acquire();
  void release(CURL* easy, bool reusable);
  void setFixedOptions(CURL* easy);
  void setRequestOptions(CURL* easy, Reading& reading, const HttpRequest& request, curl_slist* headers,
                         char* error_buffer);

  static constexpr std::size_t kLockSlots = 16;

  HttpBackendOptions options_;
  const bool verify_peer_;  // fixed for the backend's life
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLockSlots> share_locks_;

  std::mutex tls_mu_;  // guards options_.tls and tls_
  std::shared_ptr<const crypto::TlsClientContext> tls_;
  // Hands a finished handshake to the exchange of the connecting thread.
  const crypto::TlsHandshakeObserver observer_ = [](const crypto::TlsPeer& peer) {
    if (tCurrent == nullptr) return;
    tCurrent->handshake_done = true;
    tCurrent->peer = peer;
  };

  std::mutex idle_mu_;
  std::vector<CURL*> idle_;
};

Result<std::shared_ptr<const crypto::TlsClientContext>> CurlBackend::tlsContext() {
  std::lock_guard lock(tls_mu_);
  if (!tls_) {
    auto built = crypto::TlsClientContext::New(options_.tls);
    if (!built) return std::unexpected(built.error());
    tls_ = std::move(*built);
  }
  return tls_;
}

CURL* CurlBackend::acquire() {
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

void CurlBackend::release(CURL* easy, bool reusable) {
  if (reusable) {
    std::lock_guard lock(idle_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

size_t CurlBackend::onBody(char* data, size_t size, size_t count, void* user) {
  auto* reading = static_cast<Reading*>(user);
  const size_t n = size * count;
  if (reading->response.body.size() + n > reading->limits.max_body_bytes) {
    reading->body_too_large = true;
    return 0;  // aborts the transfer
  }
  reading->response.body.append(data, n);
  return n;
}

size_t CurlBackend::onHeader(char* data, size_t size, size_t count, void* user) {
  auto* reading = static_cast<Reading*>(user);
  const size_t n = size * count;
  reading->header_bytes += n;
  if (reading->header_bytes > reading->limits.max_header_bytes) {
    reading->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx) starts.
    reading->response.headers = HttpHeaders();
    const std::size_t sp = line.find(' ');
    reading->response.proto = std::string(encoding::TrimAscii(line.substr(0, sp), " \t\r\n"));
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;  // end of block, folded or malformed line
  std::string name(encoding::TrimAscii(line.substr(0, colon), " \t\r\n"));
  std::string value(encoding::TrimAscii(line.substr(colon + 1), " \t\r\n"));
  if (name.empty()) return n;
  reading->response.headers.Add(std::move(name), std::move(value));
  return n;
}

CURLcode CurlBackend::onSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* self = static_cast<CurlBackend*>(user);
  if (tCurrent == nullptr || tCurrent->context == nullptr) return CURLE_SSL_CONNECT_ERROR;
  if (!tCurrent->context->Configure(static_cast<ssl_ctx_st*>(ssl_ctx), &self->observer_)) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  return CURLE_OK;
}

// Options that are the same for every exchange of this backend; pooled
// handles keep them (they are never reset, so that they keep their
// connections).
void CurlBackend::setFixedOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!options_.reuse_connections) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Verification as the policy says; the roots come from the policy alone
  // (no bundle file or directory of curl's own).
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify_peer_ ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify_peer_ ? 2L : 0L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlBackend::onSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlBackend::onBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlBackend::onHeader);
}

void CurlBackend::setRequestOptions(CURL* easy, Reading& reading, const HttpRequest& request, curl_slist* headers,
                                    char* error_buffer) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(reading.limits.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reading);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reading);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // HTTPGET clears whatever method the handle's last request used.
  const std::string& m = request.method;
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  if (m == "GET") {
    return;
  }
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

Exchange CurlBackend::Do(const HttpRequest& request, const ExchangeLimits& limits) {
  Exchange out{.response = HttpResponse{}, .handshake = std::nullopt};
  auto tls = tlsContext();
  if (!tls) {
    out.response = std::unexpected(tls.error());
    return out;
  }

  // Header list: the caller's fields, and nothing curl would add on its own
  // (no Accept, no Expect, no form Content-Type).
  curl_slist* headers = nullptr;
  auto append = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  for (const auto& [name, value] : request.headers.All()) {
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.headers.Has("Accept")) append("Accept:");
  if (!request.headers.Has("Expect")) append("Expect:");
  if (!request.headers.Has("Content-Type")) append("Content-Type:");

  CURL* easy = acquire();
  if (easy == nullptr) {
    curl_slist_free_all(headers);
    out.response = Fail("could not create an HTTP request");
    return out;
  }
  Reading reading;
  reading.limits = limits;
  char error_buffer[CURL_ERROR_SIZE] = {};
  setRequestOptions(easy, reading, request, headers, error_buffer);

  ExchangeTls exchange_tls;
  exchange_tls.context = tls->get();
  tCurrent = &exchange_tls;
  const CURLcode rc = curl_easy_perform(easy);
  tCurrent = nullptr;
  // The handle may go back to the pool: forget what lives only in this call.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_slist_free_all(headers);

  long verify_result = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  const bool verification_failed = rc == CURLE_PEER_FAILED_VERIFICATION;
  if (exchange_tls.handshake_done || verification_failed) {
    TlsHandshake handshake;
    handshake.completed = exchange_tls.handshake_done;
    handshake.certificates = std::move(exchange_tls.peer.certificates);
    if (verification_failed) {
      // The chain may have passed and the host name not.
      handshake.outcome = crypto::TlsVerifyOutcomeOf(verify_result);
      if (handshake.outcome == crypto::TlsVerifyOutcome::kOk) handshake.outcome = crypto::TlsVerifyOutcome::kFailed;
    } else if (verify_peer_) {
      handshake.outcome = crypto::TlsVerifyOutcome::kOk;  // chain and name both checked
    } else {
      handshake.outcome = exchange_tls.peer.chain;
    }
    out.handshake = std::move(handshake);
  }

  if (rc != CURLE_OK) {
    release(easy, false);
    if (reading.body_too_large) {
      out.response = Fail("response body too large");
    } else if (reading.headers_too_large) {
      out.response = Fail("response headers too large");
    } else {
      out.response = Fail(error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc));
    }
    return out;
  }

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  reading.response.status = static_cast<int>(status);
  release(easy, true);
  out.response = std::move(reading.response);
  return out;
}

}  // namespace

Result<std::unique_ptr<HttpBackend>> NewHttpBackend(HttpBackendOptions options) {
  auto backend = std::make_unique<CurlBackend>(std::move(options));
  if (auto st = backend->Init(); !st) return std::unexpected(st.error());
  return std::unique_ptr<HttpBackend>(std::move(backend));
}

}  // namespace kovra::agent::http

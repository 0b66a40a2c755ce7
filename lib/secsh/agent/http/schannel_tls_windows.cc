// SSPI/Schannel implementation of the TLS layer of the Windows HTTP backend.
//
// Handshake: InitializeSecurityContextW is called until it returns SEC_E_OK,
// each output token sent and each server flight read as it comes (a flight
// may arrive in pieces: SEC_E_INCOMPLETE_MESSAGE asks for more; bytes past
// the handshake come back as SECBUFFER_EXTRA and are the first records of
// the data stream). Records: EncryptMessage with header, data and trailer
// buffers of the sizes the context names; DecryptMessage in place, the
// plaintext in the DATA buffer and what follows the record in EXTRA. The
// server's close_notify shows as SEC_I_CONTEXT_EXPIRED, or on some systems
// as an empty SEC_E_OK for an alert record; both end the stream.
#include "platform/utf16.h"
#include "secsh/agent/http/schannel_tls.h"

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
// SCH_CREDENTIALS and TLS_PARAMETERS, which name UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kovra::agent::http {

namespace {

using Clock = SchannelTlsStream::Clock;

// ISC_REQ_ALLOCATE_MEMORY makes SSPI allocate the output tokens, which is why the code frees them
// through ContextBufferFreer. ISC_REQ_MANUAL_CRED_VALIDATION leaves the judgement of the server's
// certificate to ServerTrust::Check, called from Connect. The handshake and the closing call in
// the destructor use the same flags.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Schannel checks no certificate and offers none of the user's.
constexpr DWORD kCredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

// The client bits that SchannelConfig::New looks at when it reads back what the credentials
// enable. A bit of this set that is enabled but not allowed shows that the system ignored the list
// of disabled versions.
constexpr DWORD kClientProtocols = SP_PROT_PCT1_CLIENT | SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT |
                                   SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

// The TLS content type of an alert, compared in Read with the first byte of the record.
constexpr uint8_t kAlertRecord = 21;

// Gives the system's message without its final period and line end, then the code, as in "The
// token supplied to the function is invalid (0x80090308)". When the system has no message,
// FormatMessageA returns 0 and the code stands alone.
std::string statusText(SECURITY_STATUS status) {
  char buf[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(status), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return text.empty() ? std::string(code) : text + " (" + code + ")";
}

// A TLS record starts with its content type (20 to 24) and major version 3.
bool looksLikeTls(std::span<const uint8_t> first) {
  // A plain HTTP answer begins with 'H', which is 72 and so outside 20 to 24.
  if (first.empty() || first[0] < 20 || first[0] > 24) return false;
  // One byte is judged by its type alone, since TCP may deliver the first record in pieces of any
  // size.
  return first.size() < 2 || first[1] == 3;
}

// For the buffers that SSPI allocates itself. unique_ptr skips the deleter for a null pointer, so
// an output that was not produced needs no test.
struct ContextBufferFreer {
  void operator()(void* p) const { FreeContextBuffer(p); }
};

struct CertFreer {
  void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFreer>;

// TLS 1.3 meets either minimum and TLS 1.2 only a minimum of kTls12. Any older version gives
// false, whatever the credentials let through.
bool protocolAllowed(DWORD protocol, crypto::TlsVersion min) {
  if ((protocol & SP_PROT_TLS1_3) != 0) return true;
  return min == crypto::TlsVersion::kTls12 && (protocol & SP_PROT_TLS1_2) != 0;
}

}  // namespace

// Owned by the config, which each stream holds through a shared_ptr, so the handle outlives the
// handshakes and the closing call that use it.
struct SchannelConfig::Credentials {
  CredHandle handle{};
  ~Credentials() { FreeCredentialsHandle(&handle); }
};

SchannelConfig::SchannelConfig(crypto::TlsPolicy policy, std::shared_ptr<const ServerTrust> trust,
                               std::unique_ptr<Credentials> credentials)
    : policy_(std::move(policy)), trust_(std::move(trust)), credentials_(std::move(credentials)) {}

// Defaulted here because unique_ptr needs the complete type of Credentials to delete it.
SchannelConfig::~SchannelConfig() = default;

// The trust is built first, so a pinned root that does not parse ends the call before Schannel is
// asked for anything. The credentials then come from one of two attempts, and the second is made
// only when the policy accepts TLS 1.2.
Result<std::shared_ptr<const SchannelConfig>> SchannelConfig::New(const crypto::TlsPolicy& policy) {
  auto trust = ServerTrust::New(policy.roots);
  if (!trust) return std::unexpected(trust.error());

  auto credentials = std::make_unique<Credentials>();
  TimeStamp expiry{};
  // Systems with TLS 1.3 take the newer structure, which names what to
  // leave out. Some accept it and leave out nothing; those, and systems
  // that know only the classic structure, get that one, which names TLS 1.2.
  DWORD allowed = SP_PROT_TLS1_3_CLIENT;
  if (policy.min_version == crypto::TlsVersion::kTls12) allowed |= SP_PROT_TLS1_2_CLIENT;
  TLS_PARAMETERS parameters{};
  // The structure takes versions to disable, not to enable, hence the complement: with a minimum
  // of kTls12 every bit is set except those of the TLS 1.2 and TLS 1.3 clients.
  parameters.grbitDisabledProtocols = ~allowed;
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = kCredentialFlags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &parameters;
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                     nullptr, &current, nullptr, nullptr, &credentials->handle, &expiry);
  if (status == SEC_E_OK) {
    SecPkgCred_SupportedProtocols enabled{};
    // Success of the call above does not prove that the list was honoured, so the enabled versions
    // are read back. If TLS 1.0 is still on, its bit survives both masks and the credentials are
    // given up. A failed query counts the same, because then nothing is known about them.
    if (QueryCredentialsAttributesW(&credentials->handle, SECPKG_ATTR_SUPPORTED_PROTOCOLS, &enabled) != SEC_E_OK ||
        (enabled.grbitProtocol & kClientProtocols & ~allowed) != 0) {
      FreeCredentialsHandle(&credentials->handle);
      // Any status other than SEC_E_OK leads to the branch below. This value is not reported: the
      // branch either returns its own text or overwrites the status.
      status = SEC_E_UNSUPPORTED_FUNCTION;
    }
  }
  if (status != SEC_E_OK) {
    // The classic attempt names TLS 1.2 alone, so it cannot serve a policy that demands TLS 1.3.
    if (policy.min_version == crypto::TlsVersion::kTls13) return Fail("tls: TLS 1.3 is not available on this system");
    SCHANNEL_CRED classic{};
    classic.dwVersion = SCHANNEL_CRED_VERSION;
    classic.dwFlags = kCredentialFlags;
    classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                       &classic, nullptr, nullptr, &credentials->handle, &expiry);
    if (status != SEC_E_OK) return Fail("tls: cannot get credentials: " + statusText(status));
  }
  return std::shared_ptr<const SchannelConfig>(new SchannelConfig(policy, std::move(*trust), std::move(credentials)));
}

// `valid` says that `handle` holds a context made by InitializeSecurityContextW, and only then is
// there something to delete. `sizes` stays zero until Connect has read it after the handshake.
// Write depends on it.
struct SchannelTlsStream::Context {
  CtxtHandle handle{};
  bool valid = false;
  SecPkgContext_StreamSizes sizes{};
  ~Context() {
    if (valid) DeleteSecurityContext(&handle);
  }
};

// The Context object exists from the start, so the destructor can test `valid` even when the
// handshake never began.
SchannelTlsStream::SchannelTlsStream(TcpConnection tcp, std::shared_ptr<const SchannelConfig> config, std::string host)
    : tcp_(std::move(tcp)), config_(std::move(config)), host_(std::move(host)), context_(std::make_unique<Context>()) {}

// Nothing is sent without a context, after a failure or after the end of the stream. Connect
// relies on this: it sets broken_ before it returns an error, and the connection is then dropped
// without a close_notify.
SchannelTlsStream::~SchannelTlsStream() {
  if (!context_->valid || broken_ || closed_) return;
  // close_notify, sent only when the socket takes it at once.
  DWORD kind = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof kind, SECBUFFER_TOKEN, &kind};
  SecBufferDesc token_desc{SECBUFFER_VERSION, 1, &token};
  // This only tells the context to shut down. The bytes of the alert come from the
  // InitializeSecurityContextW call that follows.
  if (ApplyControlToken(&context_->handle, &token_desc) != SEC_E_OK) return;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  std::wstring target = platform::Utf8ToUtf16(host_);
  const SECURITY_STATUS status =
      InitializeSecurityContextW(&config_->credentials_->handle, &context_->handle, target.data(), kContextFlags, 0, 0,
                                 nullptr, 0, nullptr, &out_desc, &attributes, nullptr);
  std::unique_ptr<void, ContextBufferFreer> owned(out.pvBuffer);
  // Both statuses can come with a finished alert. The write gets a deadline 200 ms ahead and its
  // result is dropped, since a destructor has nobody to report to.
  if ((status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && out.pvBuffer != nullptr && out.cbBuffer > 0) {
    (void)tcp_.WriteAll({static_cast<const uint8_t*>(out.pvBuffer), out.cbBuffer},
                        Clock::now() + std::chrono::milliseconds(200));
  }
}

// The order matters. The protocol version, the record sizes and the certificate can be asked of
// the context only once the handshake is done, and the stream reaches the caller only after all of
// them passed. Until then no application data is written, so a refused server never sees a
// request.
Result<std::unique_ptr<SchannelTlsStream>> SchannelTlsStream::Connect(TcpConnection tcp,
                                                                      std::shared_ptr<const SchannelConfig> config,
                                                                      const std::string& host,
                                                                      Clock::time_point deadline,
                                                                      TlsHandshake& report) {
  // Cleared first, so the caller finds no values of an earlier attempt. A failure before the
  // certificate check leaves the defaults.
  report = TlsHandshake{};
  std::unique_ptr<SchannelTlsStream> stream(new SchannelTlsStream(std::move(tcp), std::move(config), host));
  SchannelTlsStream& s = *stream;
  if (auto st = s.handshake(deadline, /*first_flight=*/true); !st) {
    s.broken_ = true;
    return std::unexpected(st.error());
  }
  const crypto::TlsPolicy& policy = s.config_->Policy();

  // Whatever the system let the credentials allow, the policy's minimum
  // holds.
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&s.context_->handle, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK ||
      !protocolAllowed(info.dwProtocol, policy.min_version)) {
    s.broken_ = true;
    return Fail("tls: the server offers no protocol version the client accepts");
  }
  // The sizes depend on the negotiated cipher, so they cannot be known earlier.
  if (QueryContextAttributesW(&s.context_->handle, SECPKG_ATTR_STREAM_SIZES, &s.context_->sizes) != SEC_E_OK) {
    s.broken_ = true;
    return Fail("tls: cannot read the record sizes");
  }

  // The query hands over a reference that the caller must release, which `leaf` does on every path
  // below.
  PCCERT_CONTEXT raw_leaf = nullptr;
  if (QueryContextAttributesW(&s.context_->handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw_leaf) != SEC_E_OK ||
      raw_leaf == nullptr) {
    s.broken_ = true;
    return Fail("SSL: the server sent no certificate");
  }
  CertPtr leaf(raw_leaf);
  // The outcome goes into the report even when the connection is then refused. With verify_peer
  // off the host name is not compared, and a bad chain is recorded but does not stop the
  // connection.
  const ServerVerdict verdict = s.config_->Trust().Check(leaf.get(), host, policy.verify_peer);
  report.outcome = verdict.outcome;
  if (policy.verify_peer && verdict.outcome != crypto::TlsVerifyOutcome::kOk) {
    s.broken_ = true;  // dropped without a word more
    return Fail(verdict.problem);
  }
  // Set only here, so `completed` means that the handshake and the policy's checks both succeeded.
  report.completed = true;
  report.certificates = SentCertificates(leaf.get());
  // Kept as the reference for afterRenegotiation, which compares any later certificate with these
  // bytes.
  s.leaf_.assign(leaf->pbCertEncoded, leaf->pbCertEncoded + leaf->cbCertEncoded);
  return stream;
}

// Runs for the first handshake and again from Read on SEC_I_RENEGOTIATE. `received_` is the input
// in both cases. On success it holds whatever followed the handshake, which Read then decrypts.
Status SchannelTlsStream::handshake(Clock::time_point deadline, bool first_flight) {
  std::wstring target = platform::Utf8ToUtf16(host_);
  CredHandle* credentials = &config_->credentials_->handle;
  // No read comes first: the client opens the first handshake itself, and a later one starts with
  // the bytes Read left in `received_`.
  bool need_read = false;
  std::array<uint8_t, 16384> buf;
  while (true) {
    if (need_read) {
      auto n = tcp_.ReadSome(buf, deadline);
      if (!n) {
        // Only the clock decides whether a failed read is called a timeout. Before the deadline
        // the socket's own error is passed on.
        if (Clock::now() >= deadline) return Fail("SSL connection timeout");
        return std::unexpected(n.error());
      }
      if (*n == 0) return Fail("tls: the server closed the connection during the handshake");
      // With `received_` empty the new bytes start at a record boundary, so their first byte is a
      // content type. In the middle of a record the test would reject good data.
      if (first_flight && received_.empty() && !looksLikeTls({buf.data(), *n})) {
        return Fail("tls: the server does not speak TLS");
      }
      received_.insert(received_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      need_read = false;
    }

    // Schannel turns the empty second buffer into SECBUFFER_EXTRA when it does not use all the
    // input. Without it the count of leftover bytes would be lost.
    SecBuffer in[2] = {{static_cast<ULONG>(received_.size()), SECBUFFER_TOKEN, received_.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out};
    ULONG attributes = 0;
    // Taken before the call because `valid` changes right after it. The first call passes no input
    // and receives the new handle; later calls pass the handle and the bytes received.
    const bool have_context = context_->valid;
    const SECURITY_STATUS status = InitializeSecurityContextW(
        credentials, have_context ? &context_->handle : nullptr, target.data(), kContextFlags, 0, 0,
        have_context ? &in_desc : nullptr, 0, have_context ? nullptr : &context_->handle, &out_desc, &attributes,
        nullptr);
    // A first call that failed created no context, so `valid` stays false and nothing is deleted
    // later.
    if (!have_context && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) context_->valid = true;
    std::unique_ptr<void, ContextBufferFreer> token(out[0].pvBuffer);
    std::unique_ptr<void, ContextBufferFreer> alert(out[1].pvBuffer);
    // Sent before the status is examined: with ISC_REQ_EXTENDED_ERROR a failing call can also
    // produce a token, an alert that tells the server why.
    if (out[0].pvBuffer != nullptr && out[0].cbBuffer > 0) {
      auto sent = tcp_.WriteAll({static_cast<const uint8_t*>(out[0].pvBuffer), out[0].cbBuffer}, deadline);
      if (!sent) {
        if (Clock::now() >= deadline) return Fail("SSL connection timeout");
        return sent;
      }
    }

    // What the call did not consume stays for the next one.
    auto keep_extra = [&] {
      // EXTRA gives a count of bytes at the end of the input. With 1500 bytes received and 100
      // extra, the first 1400 are erased and the last 100 stay.
      if (have_context && in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 &&
          in[1].cbBuffer <= received_.size()) {
        received_.erase(received_.begin(), received_.end() - in[1].cbBuffer);
      } else {
        received_.clear();
      }
    };
    switch (status) {
      case SEC_E_OK:
        keep_extra();
        return {};
      case SEC_I_CONTINUE_NEEDED:
        keep_extra();
        // Leftover bytes go into another call at once. Reading first could wait until the deadline
        // for data that is already here.
        need_read = received_.empty();
        break;
      case SEC_E_INCOMPLETE_MESSAGE:
        // `received_` is not trimmed, so the next read appends the rest of the message to the part
        // that is here.
        need_read = true;
        break;
      // `received_` and need_read stay as they are, so the next call gets the same flight again
      // without a read.
      case SEC_I_INCOMPLETE_CREDENTIALS:
        // The server asked for a client certificate: go on without one.
        break;
      default:
        return Fail("tls: handshake failed: " + statusText(status));
    }
  }
}

// The trust check ran once, in Connect, on the bytes in leaf_. An identical certificate needs no
// second check, and a different one ends the connection.
Status SchannelTlsStream::afterRenegotiation() {
  PCCERT_CONTEXT raw_leaf = nullptr;
  if (QueryContextAttributesW(&context_->handle, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw_leaf) != SEC_E_OK ||
      raw_leaf == nullptr) {
    return {};  // no new certificate came
  }
  CertPtr leaf(raw_leaf);
  if (leaf->cbCertEncoded != leaf_.size() || std::memcmp(leaf->pbCertEncoded, leaf_.data(), leaf_.size()) != 0) {
    return Fail("tls: the server changed its certificate");
  }
  return {};
}

// Splits the data into records of at most cbMaximumMessage bytes: with 16384, a write of 40000
// becomes 16384, 16384 and 7232. Empty data sends nothing. A failure makes the stream unusable,
// because a record may have gone out in part and the server could not find the next one.
Status SchannelTlsStream::Write(std::span<const uint8_t> data, Clock::time_point deadline) {
  if (broken_) return Fail("tls: connection unusable");
  const SecPkgContext_StreamSizes& sizes = context_->sizes;
  std::vector<uint8_t> record;
  while (!data.empty()) {
    const std::size_t chunk = std::min<std::size_t>(data.size(), sizes.cbMaximumMessage);
    // EncryptMessage works in place, so the caller's bytes are copied. Header, data and trailer
    // lie side by side, which lets one write send the whole record.
    record.assign(sizes.cbHeader + chunk + sizes.cbTrailer, 0);
    std::memcpy(record.data() + sizes.cbHeader, data.data(), chunk);
    SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                            {static_cast<ULONG>(chunk), SECBUFFER_DATA, record.data() + sizes.cbHeader},
                            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + chunk},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_->handle, 0, &desc, 0);
    if (status != SEC_E_OK) {
      broken_ = true;
      return Fail("tls: cannot encrypt: " + statusText(status));
    }
    // cbTrailer is a maximum and EncryptMessage stores the length really used. Adding the returned
    // sizes keeps unused trailer bytes off the wire.
    const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (auto st = tcp_.WriteAll({record.data(), total}, deadline); !st) {
      broken_ = true;
      return st;
    }
    data = data.subspan(chunk);
  }
  return {};
}

// Each pass delivers waiting plaintext, or decrypts one record, or reads more from the socket.
// Plaintext comes before the tests of closed_ and broken_, so data that arrived ahead of the end
// still reaches the caller. A result of 0 means the end of the stream; `buffer` must not be empty,
// since it would give 0 while plaintext waits.
Result<std::size_t> SchannelTlsStream::Read(std::span<uint8_t> buffer, Clock::time_point deadline) {
  std::array<uint8_t, 16384> chunk;
  while (true) {
    if (!plain_.empty()) {
      const std::size_t n = std::min(buffer.size(), plain_.size());
      std::memcpy(buffer.data(), plain_.data(), n);
      plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
    if (closed_) return 0;
    if (broken_) return Fail("tls: connection unusable");

    if (!received_.empty()) {
      // Saved now because DecryptMessage overwrites the record.
      const uint8_t record_type = received_[0];
      SecBuffer buffers[4] = {{static_cast<ULONG>(received_.size()), SECBUFFER_DATA, received_.data()},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context_->handle, &desc, 0, nullptr);
      if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
        // The buffers point into `received_`, so the rest is copied out before `received_` is
        // replaced.
        std::vector<uint8_t> extra;
        bool any_data = false;
        for (const SecBuffer& b : buffers) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
            const auto* p = static_cast<const uint8_t*>(b.pvBuffer);
            plain_.insert(plain_.end(), p, p + b.cbBuffer);
            any_data = true;
          } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
            const auto* p = static_cast<const uint8_t*>(b.pvBuffer);
            extra.assign(p, p + b.cbBuffer);
          }
        }
        received_ = std::move(extra);
        // The record type separates a closing alert from other records without data. An empty
        // application data record, type 23, just leads to the next pass.
        if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && !any_data && record_type == kAlertRecord)) {
          closed_ = true;
          received_.clear();
          continue;
        }
        // Under TLS 1.3 Schannel also reports messages after the handshake, such as session
        // tickets, with this status. Their bytes came back as EXTRA and are now in `received_`,
        // where handshake expects them.
        if (status == SEC_I_RENEGOTIATE) {
          if (auto st = handshake(deadline, /*first_flight=*/false); !st) {
            broken_ = true;
            return std::unexpected(st.error());
          }
          if (auto st = afterRenegotiation(); !st) {
            broken_ = true;
            return std::unexpected(st.error());
          }
        }
        continue;
      }
      // An incomplete record is no failure: `received_` stays unchanged and the read below adds to
      // it.
      if (status != SEC_E_INCOMPLETE_MESSAGE) {
        broken_ = true;
        return Fail("tls: cannot decrypt: " + statusText(status));
      }
    }

    auto n = tcp_.ReadSome(chunk, deadline);
    if (!n) {
      // A missed deadline counts too: after any failed read the stream cannot be used again.
      broken_ = true;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      // The end of the connection without close_notify: the framing above
      // tells whether anything is missing.
      closed_ = true;
      continue;
    }
    received_.insert(received_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// For a connection that waits between exchanges. Bytes still buffered, encrypted or plain, belong
// to no request to come and would be taken for the start of the next answer, so they rule out
// reuse just as a closed or failed stream does.
bool SchannelTlsStream::IdleBroken() const {
  return broken_ || closed_ || !received_.empty() || !plain_.empty() || tcp_.IdleBroken();
}

}  // namespace kovra::agent::http

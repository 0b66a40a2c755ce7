#include "crypto/tls_client_connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>
#include <utility>

#include "crypto/openssl_util.h"

namespace kovra::crypto {

namespace internal {

// The library's connection, and what the transport said during the last step.
struct TlsConnectionState {
  TlsConnectionState() = default;
  TlsConnectionState(const TlsConnectionState&) = delete;
  TlsConnectionState& operator=(const TlsConnectionState&) = delete;
  ~TlsConnectionState() { SSL_free(ssl); }

  TlsTransport* transport = nullptr;
  SSL* ssl = nullptr;
  bool transport_ended = false;
  bool transport_failed = false;
};

}  // namespace internal

namespace {

using Outcome = TlsTransport::Outcome;

internal::TlsConnectionState* stateOf(BIO* bio) {
  return static_cast<internal::TlsConnectionState*>(BIO_get_data(bio));
}

// The certificates the server sent (DER, leaf first).
std::vector<std::vector<uint8_t>> peerCertificates(const SSL* ssl) {
  std::vector<std::vector<uint8_t>> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) continue;
    std::vector<uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    out.push_back(std::move(der));
  }
  return out;
}

// The library reads and writes straight through the transport: no buffer of
// its own between them (a BIO pair would keep one each way for good).
int transportWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(bio);
  auto* state = stateOf(bio);
  size_t moved = 0;
  switch (state->transport->Send(std::span(reinterpret_cast<const uint8_t*>(data), len), moved)) {
    case Outcome::kDone:
      *written = moved;
      return 1;
    case Outcome::kWouldBlock:
      BIO_set_retry_write(bio);
      return 0;
    case Outcome::kEnd:
    case Outcome::kFailed:
      break;
  }
  state->transport_failed = true;
  return 0;
}

int transportRead(BIO* bio, char* out, size_t len, size_t* read) {
  BIO_clear_retry_flags(bio);
  auto* state = stateOf(bio);
  size_t moved = 0;
  switch (state->transport->Receive(std::span(reinterpret_cast<uint8_t*>(out), len), moved)) {
    case Outcome::kDone:
      *read = moved;
      return 1;
    case Outcome::kWouldBlock:
      BIO_set_retry_read(bio);
      return 0;
    case Outcome::kEnd:
      state->transport_ended = true;
      return 0;
    case Outcome::kFailed:
      break;
  }
  state->transport_failed = true;
  return 0;
}

long transportControl(BIO*, int cmd, long, void*) {
  // Every write goes straight out: a flush has nothing to do.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int transportCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* transportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kovra transport");
    if (made == nullptr) return made;
    BIO_meth_set_write_ex(made, &transportWrite);
    BIO_meth_set_read_ex(made, &transportRead);
    BIO_meth_set_ctrl(made, &transportControl);
    BIO_meth_set_create(made, &transportCreate);
    return made;
  }();
  return method;
}

}  // namespace

Result<std::unique_ptr<TlsClientConnection>> TlsClientConnection::New(const TlsClientContext& context,
                                                                      std::string_view host,
                                                                      TlsTransport& transport) {
  auto state = std::make_unique<internal::TlsConnectionState>();
  state->transport = &transport;
  ssl_ctx_st* ctx = context.NewReference();
  state->ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  if (state->ssl == nullptr) return Fail(LibraryError("tls: cannot make a connection"));
  const BIO_METHOD* method = transportMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return Fail(LibraryError("tls: cannot make a connection"));
  BIO_set_data(bio, state.get());
  SSL_set_bio(state->ssl, bio, bio);  // one reference for both directions

  // A write step is done with its first whole record, and is repeated from
  // wherever the caller's bytes are; reads take what the transport has
  // rather than a record header at a time. A renegotiation could make a
  // write read the peer's data behind a waiting read's back: refused.
  SSL_set_mode(state->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(state->ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_read_ahead(state->ssl, 1);
  if (auto st = PrepareTlsClientConnection(state->ssl, host); !st) return std::unexpected(st.error());
  SSL_set_connect_state(state->ssl);
  return std::unique_ptr<TlsClientConnection>(new TlsClientConnection(std::move(state)));
}

TlsClientConnection::TlsClientConnection(std::unique_ptr<internal::TlsConnectionState> state)
    : state_(std::move(state)) {}

TlsClientConnection::~TlsClientConnection() = default;

Result<TlsStep> TlsClientConnection::outcomeOf(const char* what, int ret, size_t moved) {
  if (ret == 1) {
    TlsStep done;
    done.bytes = moved;
    return done;
  }
  TlsStep step;
  switch (SSL_get_error(state_->ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      step.wait = TlsWait::kReadable;
      return step;
    case SSL_ERROR_WANT_WRITE:
      step.wait = TlsWait::kWritable;
      return step;
    case SSL_ERROR_ZERO_RETURN:
      step.closed = true;
      step.clean = true;
      return step;
    default:
      break;
  }
  const std::string context = std::string("tls: ") + what;
  if (state_->transport_failed) {
    ERR_clear_error();
    return Fail(context, Error::New("transport failed"));
  }
  if (state_->transport_ended) {
    ERR_clear_error();
    if (SSL_is_init_finished(state_->ssl) == 1) {
      step.closed = true;  // the server hung up without its closing message
      return step;
    }
    return Fail(context, Error::New("connection closed"));
  }
  const long verified = SSL_get_verify_result(state_->ssl);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return Fail(context, Error::New(std::string("certificate verify failed: ") +
                                    X509_verify_cert_error_string(verified)));
  }
  return Fail(LibraryError(context));
}

Result<TlsStep> TlsClientConnection::Handshake() {
  state_->transport_ended = state_->transport_failed = false;
  ERR_clear_error();
  return outcomeOf("handshake", SSL_do_handshake(state_->ssl), 0);
}

Result<TlsStep> TlsClientConnection::Read(std::span<uint8_t> out) {
  state_->transport_ended = state_->transport_failed = false;
  ERR_clear_error();
  size_t moved = 0;
  const int ret = SSL_read_ex(state_->ssl, out.data(), out.size(), &moved);
  return outcomeOf("read", ret, moved);
}

Result<TlsStep> TlsClientConnection::Write(std::span<const uint8_t> data) {
  if (data.empty()) return TlsStep{};
  state_->transport_ended = state_->transport_failed = false;
  ERR_clear_error();
  size_t moved = 0;
  const int ret = SSL_write_ex(state_->ssl, data.data(), data.size(), &moved);
  return outcomeOf("write", ret, moved);
}

TlsPeer TlsClientConnection::Peer() const {
  TlsPeer peer;
  peer.certificates = peerCertificates(state_->ssl);
  peer.chain = TlsVerifyOutcomeOf(SSL_get_verify_result(state_->ssl));
  return peer;
}

std::optional<TlsVerifyFailure> TlsClientConnection::VerifyFailure() const {
  const long verified = SSL_get_verify_result(state_->ssl);
  if (verified == X509_V_OK || SSL_is_init_finished(state_->ssl) == 1) return std::nullopt;
  TlsVerifyFailure failure;
  failure.outcome = TlsVerifyOutcomeOf(verified);
  if (failure.outcome == TlsVerifyOutcome::kOk) failure.outcome = TlsVerifyOutcome::kFailed;
  failure.host_mismatch = verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH;
  failure.reason = X509_verify_cert_error_string(verified);
  return failure;
}

void TlsClientConnection::ShutdownNow() {
  if (SSL_is_init_finished(state_->ssl) != 1) return;
  state_->transport_ended = state_->transport_failed = false;
  ERR_clear_error();
  SSL_shutdown(state_->ssl);
  ERR_clear_error();
}

}  // namespace kovra::crypto

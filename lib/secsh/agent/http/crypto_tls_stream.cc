/*
 * Makes a blocking TLS stream out of a TLS connection that works in steps and a TCP connection
 * that never blocks inside a step. Connect, Write and Read share one pattern: run a step, and if
 * it could not finish, wait on the socket in the direction it names, then run it again. During a
 * step the TLS side moves its bytes through Receive and Send, which note socket failures in
 * transport_failed_ so that stepFailure can name the real cause. Once broken_ is set, Write and
 * Read refuse to go on.
 */
#include "secsh/agent/http/crypto_tls_stream.h"

#include <array>
#include <utility>

namespace kovra::agent::http {

using Outcome = crypto::TlsTransport::Outcome;

Outcome CryptoTlsStream::Receive(std::span<uint8_t> out, size_t& moved) {
  switch (tcp_.TryReceive(out, moved)) {
    case TcpConnection::Step::kDone:
      return Outcome::kDone;
    case TcpConnection::Step::kWouldBlock:
      return Outcome::kWouldBlock;
    case TcpConnection::Step::kEnd:
      return Outcome::kEnd;
    case TcpConnection::Step::kFailed:
      break;
  }
  transport_failed_ = true;
  return Outcome::kFailed;
}

Outcome CryptoTlsStream::Send(std::span<const uint8_t> data, size_t& moved) {
  switch (tcp_.TrySend(data, moved)) {
    case TcpConnection::Step::kDone:
      return Outcome::kDone;
    case TcpConnection::Step::kWouldBlock:
      return Outcome::kWouldBlock;
    // A peer that is gone is a failure when sending, while Receive passes the end on as an outcome
    // of its own.
    case TcpConnection::Step::kEnd:
    case TcpConnection::Step::kFailed:
      break;
  }
  transport_failed_ = true;
  return Outcome::kFailed;
}

Error CryptoTlsStream::stepFailure(const Error& tls_error) const {
  return transport_failed_ ? Error::New(tcp_.LastFailure()) : tls_error;
}

Result<std::unique_ptr<CryptoTlsStream>> CryptoTlsStream::Connect(
    TcpConnection tcp, std::shared_ptr<const crypto::TlsClientContext> context, const std::string& host,
    Clock::time_point deadline, TlsHandshake& report) {
  // On the heap before the TLS connection is made, because that connection gets the stream itself
  // as its transport and the address must not change.
  std::unique_ptr<CryptoTlsStream> stream(new CryptoTlsStream(std::move(tcp)));
  auto made = crypto::TlsClientConnection::New(*context, host, *stream);
  if (!made) return std::unexpected(made.error());
  stream->tls_ = std::move(*made);
  stream->context_ = std::move(context);
  while (true) {
    auto step = stream->tls_->Handshake();
    if (!step) {
      stream->broken_ = true;
      // A refused certificate also shows up as a failed step, so it is asked for first; otherwise
      // the caller would get only the general TLS error.
      if (auto refused = stream->tls_->VerifyFailure()) {
        report.outcome = refused->outcome;
        if (refused->host_mismatch) {
          return Fail("SSL: no alternative certificate subject name matches target host name '" + host + "'");
        }
        return Fail("SSL certificate problem: " + refused->reason);
      }
      return std::unexpected(stream->stepFailure(step.error()));
    }
    if (step->wait == crypto::TlsWait::kNone) break;
    // The deadline is a point in time, so it bounds the whole handshake and not each wait.
    if (!stream->tcp_.Wait(step->wait == crypto::TlsWait::kWritable, deadline)) {
      stream->broken_ = true;
      return Fail("SSL connection timeout");
    }
  }
  const crypto::TlsPeer peer = stream->tls_->Peer();
  report.completed = true;
  report.certificates = peer.certificates;
  // A completed handshake under a verifying policy means the chain passed. Without verification
  // the report carries what the chain check found instead.
  report.outcome = stream->context_->Policy().verify_peer ? crypto::TlsVerifyOutcome::kOk : peer.chain;
  return stream;
}

CryptoTlsStream::~CryptoTlsStream() {
  if (tls_ && !broken_ && !closed_) tls_->ShutdownNow();
}

Status CryptoTlsStream::Write(std::span<const uint8_t> data, Clock::time_point deadline) {
  if (broken_) return Fail("tls: connection unusable");
  while (!data.empty()) {
    transport_failed_ = false;
    // data moves forward only after a finished step, so a step that had to wait is repeated with
    // the same bytes. The wait may be for reading even during a write.
    auto step = tls_->Write(data);
    if (!step) {
      broken_ = true;
      return std::unexpected(stepFailure(step.error()));
    }
    if (step->wait == crypto::TlsWait::kNone) {
      data = data.subspan(step->bytes);
      continue;
    }
    if (!tcp_.Wait(step->wait == crypto::TlsWait::kWritable, deadline)) return Fail("timed out");
  }
  return {};
}

Result<std::size_t> CryptoTlsStream::Read(std::span<uint8_t> buffer, Clock::time_point deadline) {
  if (broken_) return Fail("tls: connection unusable");
  if (closed_ || buffer.empty()) return 0;
  while (true) {
    transport_failed_ = false;
    auto step = tls_->Read(buffer);
    if (!step) {
      broken_ = true;
      return std::unexpected(stepFailure(step.error()));
    }
    if (step->closed) {
      closed_ = true;
      return 0;
    }
    if (step->wait == crypto::TlsWait::kNone) return step->bytes;
    if (!tcp_.Wait(step->wait == crypto::TlsWait::kWritable, deadline)) return Fail("timed out");
  }
}

// Never waits: it reads only while the socket has something. A step that then wants more input has
// taken in handshake data, and the loop looks again. The probe may swallow a byte, so after true
// the connection has to be dropped.
bool CryptoTlsStream::IdleBroken() {
  if (broken_ || closed_) return true;
  std::array<uint8_t, 1> probe{};
  while (tcp_.Readable()) {
    transport_failed_ = false;
    auto step = tls_->Read(probe);
    if (!step || step->closed || step->wait == crypto::TlsWait::kWritable) return true;
    if (step->wait == crypto::TlsWait::kNone) return true;  // bytes nobody asked for
  }
  return false;
}

}  // namespace kovra::agent::http

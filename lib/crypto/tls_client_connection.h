// One client TLS connection driven step by step over a non-blocking
// transport that its user supplies, for transports with an event loop of
// their own (the websocket): every step does what it can without waiting and
// says what it waits for.
//
//   class Socket : public crypto::TlsTransport { ... };   // non-blocking
//   auto tls = crypto::TlsClientConnection::New(*context, "server.example", socket);
//   for (;;) {
//     auto step = (*tls)->Handshake();
//     if (!step) ...;                                    // "tls: handshake: ..."
//     if (step->wait == crypto::TlsWait::kNone) break;
//     ... wait until the socket is readable or writable, as step->wait says ...
//   }
//   auto got = (*tls)->Read(buffer);                     // got->bytes, got->wait, got->closed
//
// Memory: the connection keeps no buffer of its own. The library's record
// buffers are taken while a record is under way and given back as soon as
// none is, so an idle connection holds its session state only.
//
// Threads: one thread at a time. A read and a write may be under way
// together (each repeated until done), as long as their steps do not run at
// the same moment.
//
// Ownership: the connection shares the library context of a
// TlsClientContext; the transport must outlive the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/tls_client_context.h"
#include "errors/error.h"

namespace kovra::crypto {

namespace internal {
struct TlsConnectionState;
}  // namespace internal

// The network below a TlsClientConnection, non-blocking.
class TlsTransport {
 public:
  enum class Outcome {
    kDone,        // `moved` bytes went (at least one)
    kWouldBlock,  // nothing can move now
    kEnd,         // the peer closed its side (Receive only)
    kFailed,      // the transport keeps its own cause
  };
  virtual ~TlsTransport() = default;
  virtual Outcome Receive(std::span<uint8_t> out, size_t& moved) = 0;
  virtual Outcome Send(std::span<const uint8_t> data, size_t& moved) = 0;
};

// What a step waits for before it can go on.
enum class TlsWait {
  kNone,      // the step is done
  kReadable,  // repeat it once the transport can receive
  kWritable,  // repeat it once the transport can send
};

// Why the handshake refused the server, in the project's terms.
struct TlsVerifyFailure {
  TlsVerifyOutcome outcome = TlsVerifyOutcome::kFailed;  // kUnknownAuthority or kFailed
  bool host_mismatch = false;  // the certificate names neither the host nor the address asked for
  std::string reason;          // the verification's own words ("certificate has expired")
};

// The outcome of one step.
struct TlsStep {
  size_t bytes = 0;  // application bytes read or written (kNone only)
  TlsWait wait = TlsWait::kNone;
  bool closed = false;  // Read: the server ended the session (no more bytes)
  bool clean = false;   // ... with its closing message, not by just hanging up
};

class TlsClientConnection {
 public:
  // A connection to `host` (as for PrepareTlsClientConnection) with the
  // context's policy. Fails with "tls: cannot make a connection: <cause>" or
  // as PrepareTlsClientConnection.
  static Result<std::unique_ptr<TlsClientConnection>> New(const TlsClientContext& context, std::string_view host,
                                                          TlsTransport& transport);
  ~TlsClientConnection();
  TlsClientConnection(const TlsClientConnection&) = delete;
  TlsClientConnection& operator=(const TlsClientConnection&) = delete;

  // Each step fails with "tls: <what>: <cause>" when the session cannot go
  // on, where the cause is the verification's verdict ("certificate verify
  // failed: ..."), the library's, or "transport failed" when the transport
  // said kFailed (its own cause is the caller's to report). A step that
  // waits must be repeated with the same arguments (a write with the same
  // bytes), and nothing else of the same kind started meanwhile.
  Result<TlsStep> Handshake();
  // Reads up to `out.size()` (> 0) application bytes.
  Result<TlsStep> Read(std::span<uint8_t> out);
  // Writes up to `data.size()` bytes; a step that is done wrote at least one
  // whole record's worth, or all of `data`.
  Result<TlsStep> Write(std::span<const uint8_t> data);
  // Sends the closing message if it can go out at once; no answer is awaited.
  void ShutdownNow();

  // After a completed handshake: the certificates the server sent (DER, leaf
  // first) and the chain's verdict, whether or not the policy verifies.
  TlsPeer Peer() const;
  // After a handshake that failed: why verification refused the server;
  // nothing when it failed for another reason.
  std::optional<TlsVerifyFailure> VerifyFailure() const;

 private:
  explicit TlsClientConnection(std::unique_ptr<internal::TlsConnectionState> state);
  Result<TlsStep> outcomeOf(const char* what, int ret, size_t moved);

  std::unique_ptr<internal::TlsConnectionState> state_;
};

}  // namespace kovra::crypto

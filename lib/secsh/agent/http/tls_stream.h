// The TLS stream under the HTTP backend, one per platform, with one
// interface: Schannel on Windows (schannel_tls.h), the crypto layer's TLS
// elsewhere (crypto_tls_stream.h).
//
//   TlsConfig::New(policy) -> shared configuration of one policy
//   TlsStream::Connect(tcp, config, host, deadline, report) -> a verified stream
//   stream->Write(bytes, deadline), stream->Read(buffer, deadline), stream->IdleBroken()
#pragma once

#if defined(_WIN32)
#include "secsh/agent/http/schannel_tls.h"
namespace kovra::agent::http {
using TlsConfig = SchannelConfig;
using TlsStream = SchannelTlsStream;
}  // namespace kovra::agent::http
#else
#include "crypto/tls_client_context.h"
#include "secsh/agent/http/crypto_tls_stream.h"
namespace kovra::agent::http {
using TlsConfig = crypto::TlsClientContext;
using TlsStream = CryptoTlsStream;
}  // namespace kovra::agent::http
#endif

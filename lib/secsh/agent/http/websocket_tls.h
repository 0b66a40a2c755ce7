// Internal to the websocket transport: the wss opening. The only file of the
// transport that touches the TLS stream; a build without it offers ws only.
#pragma once

#include <memory>

#include "errors/error.h"
#include "secsh/agent/http/websocket.h"

namespace kovra::agent::http::websocket_internal {

struct Endpoint;

Result<std::unique_ptr<WebSocket>> DialTls(const Endpoint& endpoint, const WebSocketDialOptions& options);

}  // namespace kovra::agent::http::websocket_internal

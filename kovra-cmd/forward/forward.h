// The relay through the server's SSH bastion: one TCP connection, one
// "CONNECT <host:port> HTTP/1.1" request without headers, then standard
// input into the tunnel and the tunnel into standard output until both
// directions end.
//
// Two threads during the relay: the caller copies the tunnel to the output;
// a joined helper copies the input to the tunnel and half-closes it at the
// end of the input, so the target sees the end of the data while its answer
// still flows back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "kovra-cmd/platform.h"

namespace kovra::cmd {

// The two ends of the relay on this side (standard input and output in the
// program).
struct RelayStreams {
  std::function<Result<std::size_t>(std::span<char>)> read_input;
  std::function<Status(std::span<const char>)> write_output;
  std::function<Status()> close_output;
  // Where a refusing bastion's answer body goes (standard error).
  std::function<void(std::string_view)> write_error;
};

RelayStreams StandardStreams();

struct ProxyTunnel {
  platform::TcpConnection connection;
  std::string first_bytes;  // what arrived behind the 200 answer
};

// Connects to the bastion and asks for a tunnel to `target`. Errors:
// "unsupported http proxy bearer protocol: <p>", "failed to connect to Kovra
// SSH Bastion: ...", "failed to send http connect request: ...", "failed to
// read http connect response: ...", and for an answer other than 200
// "failed to connect to Kovra SSH Bastion: <code> <reason>" after its body
// went to `write_error`.
Result<ProxyTunnel> ConnectHttpProxy(std::string_view target, std::string_view bearer, std::string_view proxy,
                                     const RelayStreams& streams,
                                     std::chrono::milliseconds dial_timeout = std::chrono::seconds(10));

// The whole relay. Errors only before the tunnel is up ("unsupported
// protocol: <p>", "unsupported proxy method: <m>" and ConnectHttpProxy's);
// copy failures afterwards are logged and end only their direction.
Status Forward(const RelayStreams& streams, std::string_view protocol, std::string_view target,
               std::string_view proxy_method, std::string_view bearer, std::string_view proxy);

}  // namespace kovra::cmd

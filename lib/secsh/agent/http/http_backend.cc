// The HTTP backend of every platform: HTTP/1.1 framed by Boost.Beast's
// parser over the platform's TLS stream (tls_stream.h: Schannel on Windows,
// the crypto layer's TLS elsewhere) or a plain TCP connection
// (tcp_connection.h).
//
// An exchange: take an idle connection to the same scheme, host and port, or
// dial one (TCP connect and TLS handshake within the connect time-out, the
// server checked before anything is written); write the request; feed what
// arrives to the parser until the response is whole. A connection goes back
// to the pool when the response was whole, the server keeps it alive and
// nothing follows it. A request that finds its kept-alive connection closed
// by the server before any answer is sent once more on a fresh connection.
//
// Texts callers may show: "Failed to connect to host port N after M ms:
// Couldn't connect to server", "Operation timed out after N milliseconds
// with M bytes received", "SSL certificate problem: ..." and the other
// problems of the TLS stream.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "secsh/agent/http/http_backend.h"
#include "encoding/ascii.h"
#include "secsh/agent/http/tcp_connection.h"
#include "secsh/agent/http/tls_stream.h"

namespace kovra::agent::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleConnections = 8;

// Where a request goes, from its absolute URL.
struct Target {
  bool tls = false;
  std::string host;       // name, or address without brackets
  uint16_t port = 0;
  std::string authority;  // the Host field: host and port as written
  std::string path;       // origin form: path and query
  std::string key;        // the pool's key
};

Result<Target> targetOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail("URL rejected: " + parsed.error().message());
  Target t;
  const std::string scheme = encoding::AsciiLower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https") return Fail("Protocol \"" + scheme + "\" not supported");
  t.tls = scheme == "https";
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    t.host = parsed->host_ipv6_address().to_string();
  } else {
    t.host = std::string(parsed->host());
  }
  if (t.host.empty()) return Fail("URL rejected: No host part in the URL");
  if (parsed->has_port()) {
    const std::string port(parsed->port());
    if (port.empty() || port.size() > 5 || parsed->port_number() == 0) return Fail("URL rejected: Port number was not a decimal number between 0 and 65535");
    t.port = parsed->port_number();
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.authority = std::string(parsed->encoded_host_and_port());
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  t.key = scheme + "://" + encoding::AsciiLower(t.host) + ":" + std::to_string(t.port);
  return t;
}

// The bytes of a request: the request line, Host unless the caller set it,
// the caller's fields as given, and Content-Length when a body goes along
// (always for POST).
std::string requestBytes(const HttpRequest& request, const Target& target) {
  std::string out = request.method + " " + target.path + " HTTP/1.1\r\n";
  if (!request.headers.Has("Host")) out += "Host: " + target.authority + "\r\n";
  for (const auto& [name, value] : request.headers.All()) out += name + ": " + value + "\r\n";
  if (!request.headers.Has("Content-Length") && (!request.body.empty() || request.method == "POST")) {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

// One connection, with or without TLS.
class Connection {
 public:
  Connection(std::string key, TcpConnection tcp) : key_(std::move(key)), tcp_(std::move(tcp)) {}
  Connection(std::string key, std::unique_ptr<TlsStream> tls) : key_(std::move(key)), tls_(std::move(tls)) {}

  const std::string& Key() const { return key_; }
  Status Write(std::span<const uint8_t> data, Clock::time_point deadline) {
    return tls_ ? tls_->Write(data, deadline) : tcp_->WriteAll(data, deadline);
  }
  Result<std::size_t> Read(std::span<uint8_t> buffer, Clock::time_point deadline) {
    return tls_ ? tls_->Read(buffer, deadline) : tcp_->ReadSome(buffer, deadline);
  }
  bool IdleBroken() const { return tls_ ? tls_->IdleBroken() : tcp_->IdleBroken(); }

 private:
  std::string key_;
  std::optional<TcpConnection> tcp_;
  std::unique_ptr<TlsStream> tls_;
};

// How reading a response ended.
struct Reading {
  Result<HttpResponse> response = HttpResponse{};
  std::size_t bytes_received = 0;
  bool reusable = false;
};

class PooledBackend final : public HttpBackend {
 public:
  explicit PooledBackend(HttpBackendOptions options) : options_(std::move(options)) {}

  Exchange Do(const HttpRequest& request, const ExchangeLimits& limits) override;

  Status SetTlsPolicy(const crypto::TlsPolicy& policy) override {
    crypto::TlsPolicy next = policy;
    {
      std::lock_guard lock(config_mu_);
      next.verify_peer = options_.tls.verify_peer;  // fixed for the backend's life
      options_.tls = next;
      config_.reset();  // built again by the next exchange
    }
    // Connections made under the old roots carry no more requests.
    std::vector<std::unique_ptr<Connection>> old;
    {
      std::lock_guard lock(idle_mu_);
      old.swap(idle_);
    }
    return {};
  }

 private:
  Result<std::shared_ptr<const TlsConfig>> tlsConfig();
  std::unique_ptr<Connection> takeIdle(const std::string& key);
  void putIdle(std::unique_ptr<Connection> connection);
  Result<std::unique_ptr<Connection>> open(const Target& target, Clock::time_point deadline,
                                           std::optional<TlsHandshake>& handshake);
  Reading readResponse(Connection& connection, const HttpRequest& request, const ExchangeLimits& limits,
                       Clock::time_point deadline, Clock::time_point start);

  std::mutex config_mu_;  // guards options_.tls and config_
  HttpBackendOptions options_;
  std::shared_ptr<const TlsConfig> config_;

  std::mutex idle_mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
};

Result<std::shared_ptr<const TlsConfig>> PooledBackend::tlsConfig() {
  std::lock_guard lock(config_mu_);
  if (!config_) {
    auto built = TlsConfig::New(options_.tls);
    if (!built) return std::unexpected(built.error());
    config_ = std::move(*built);
  }
  return config_;
}

std::unique_ptr<Connection> PooledBackend::takeIdle(const std::string& key) {
  if (!options_.reuse_connections) return nullptr;
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(idle_mu_);
    for (auto it = idle_.end(); it != idle_.begin() && !found;) {
      --it;
      if ((*it)->Key() != key) continue;
      std::unique_ptr<Connection> candidate = std::move(*it);
      it = idle_.erase(it);
      if (candidate->IdleBroken()) {
        stale.push_back(std::move(candidate));
      } else {
        found = std::move(candidate);
      }
    }
  }
  return found;
}

void PooledBackend::putIdle(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> evicted;
  std::lock_guard lock(idle_mu_);
  if (idle_.size() >= kMaxIdleConnections) {
    evicted = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(connection));
}

Result<std::unique_ptr<Connection>> PooledBackend::open(const Target& target, Clock::time_point deadline,
                                                          std::optional<TlsHandshake>& handshake) {
  const Clock::time_point connect_deadline = std::min(deadline, Clock::now() + options_.connect_timeout);
  std::shared_ptr<const TlsConfig> config;
  if (target.tls) {
    auto built = tlsConfig();
    if (!built) return std::unexpected(built.error());
    config = std::move(*built);
  }
  auto tcp = TcpConnection::Dial(target.host, target.port, connect_deadline);
  if (!tcp) return std::unexpected(tcp.error());
  if (!target.tls) return std::make_unique<Connection>(target.key, std::move(*tcp));
  TlsHandshake report;
  auto tls = TlsStream::Connect(std::move(*tcp), std::move(config), target.host, connect_deadline, report);
  handshake = std::move(report);
  if (!tls) return std::unexpected(tls.error());
  return std::make_unique<Connection>(target.key, std::move(*tls));
}

Reading PooledBackend::readResponse(Connection& connection, const HttpRequest& request,
                                      const ExchangeLimits& limits, Clock::time_point deadline,
                                      Clock::time_point start) {
  Reading out;
  beast::flat_buffer buffer;
  std::array<uint8_t, 16384> chunk;
  bool eof = false;
  auto elapsed_ms = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };

  while (true) {  // once per response; interim 1xx answers come first
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
    parser.body_limit(limits.max_body_bytes);
    if (request.method == "HEAD") parser.skip(true);

    while (!parser.is_done()) {
      beast::error_code ec;
      if (buffer.size() > 0) {
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (!ec && parser.is_done()) break;
        if (ec && ec != bhttp::error::need_more) {
          if (ec == bhttp::error::body_limit) {
            out.response = Fail("response body too large");
          } else if (ec == bhttp::error::header_limit) {
            out.response = Fail("response headers too large");
          } else {
            out.response = Fail("Invalid response from server: " + ec.message());
          }
          return out;
        }
        if (!ec && used > 0) continue;
      }
      if (eof) {
        if (out.bytes_received == 0) {
          out.response = Fail("Empty reply from server");
          return out;
        }
        if (parser.got_some()) {
          parser.put_eof(ec);
          if (!ec) break;
        }
        if (auto left = parser.content_length_remaining(); left && *left > 0) {
          out.response = Fail("transfer closed with " + std::to_string(*left) + " bytes remaining to read");
        } else {
          out.response = Fail("transfer closed with outstanding read data remaining");
        }
        return out;
      }
      auto n = connection.Read(chunk, deadline);
      if (!n) {
        if (Clock::now() >= deadline) {
          out.response = Fail("Operation timed out after " + elapsed_ms() + " milliseconds with " +
                              std::to_string(out.bytes_received) + " bytes received");
        } else {
          out.response = std::unexpected(n.error());
        }
        return out;
      }
      if (*n == 0) {
        eof = true;
        continue;
      }
      out.bytes_received += *n;
      auto space = buffer.prepare(*n);
      std::memcpy(space.data(), chunk.data(), *n);
      buffer.commit(*n);
    }

    auto& message = parser.get();
    const unsigned status = message.result_int();
    if (status >= 100 && status < 200 && status != 101) continue;  // an interim answer

    HttpResponse response;
    response.status = static_cast<int>(status);
    response.proto = "HTTP/" + std::to_string(message.version() / 10) + "." + std::to_string(message.version() % 10);
    for (const auto& field : message) {
      response.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(message.body());
    out.reusable = !eof && message.keep_alive() && buffer.size() == 0;
    out.response = std::move(response);
    return out;
  }
}

Exchange PooledBackend::Do(const HttpRequest& request, const ExchangeLimits& limits) {
  Exchange out{.response = HttpResponse{}, .handshake = std::nullopt};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = limits.timeout.count() > 0 ? start + limits.timeout : Clock::time_point::max();
  auto target = targetOf(request.url);
  if (!target) {
    out.response = std::unexpected(target.error());
    return out;
  }
  const std::string bytes = requestBytes(request, *target);
  const std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

  // A kept-alive connection may have been closed by the server meanwhile:
  // then the request goes once more, on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Connection> connection = attempt == 0 ? takeIdle(target->key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      auto opened = open(*target, deadline, out.handshake);
      if (!opened) {
        out.response = std::unexpected(opened.error());
        return out;
      }
      connection = std::move(*opened);
    }
    if (auto sent = connection->Write(wire, deadline); !sent) {
      if (reused) continue;
      out.response = Clock::now() >= deadline
                         ? Fail("Operation timed out after " +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) +
                                " milliseconds with 0 bytes received")
                         : std::unexpected(sent.error());
      return out;
    }
    Reading reading = readResponse(*connection, request, limits, deadline, start);
    if (!reading.response && reused && reading.bytes_received == 0 && Clock::now() < deadline) continue;
    if (reading.response && reading.reusable && options_.reuse_connections) putIdle(std::move(connection));
    out.response = std::move(reading.response);
    return out;
  }
  out.response = Fail("Empty reply from server");
  return out;
}

}  // namespace

Result<std::unique_ptr<HttpBackend>> NewHttpBackend(HttpBackendOptions options) {
  return std::unique_ptr<HttpBackend>(std::make_unique<PooledBackend>(std::move(options)));
}

}  // namespace kovra::agent::http

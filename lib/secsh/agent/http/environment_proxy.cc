#include "secsh/agent/http/environment_proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "encoding/ascii.h"
#include "encoding/base64.h"

namespace kovra::agent::http {
namespace {

std::string firstSet(const EnvironmentLookup& env, const char* upper, const char* lower_name) {
  std::string v = env(upper);
  return v.empty() ? env(lower_name) : v;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nullopt.
std::optional<std::vector<uint8_t>> parseAddress(const std::string& text) {
  std::vector<uint8_t> out(16, 0);
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    out[10] = out[11] = 0xff;
    const auto bytes = v4->to_bytes();
    std::memcpy(out.data() + 12, bytes.data(), 4);
    return out;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(text)) {
    const auto bytes = v6->to_bytes();
    std::memcpy(out.data(), bytes.data(), 16);
    return out;
  }
  return std::nullopt;
}

bool isLoopback(const std::vector<uint8_t>& a) {
  static const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff &&
                      a[11] == 0xff;
  return (mapped && a[12] == 127) || std::equal(a.begin(), a.end(), v6);
}

bool inNetwork(const std::vector<uint8_t>& addr, const std::string& cidr) {
  const size_t slash = cidr.find('/');
  auto net = parseAddress(cidr.substr(0, slash));
  if (!net) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  if (cidr.find(':') == std::string::npos) bits += 96;  // IPv4 prefix within the mapped form
  if (bits < 0 || bits > 128) return false;
  for (int i = 0; i < bits; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((addr[i / 8] & mask) != ((*net)[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY exempts host:port.
bool exempt(const std::string& no_proxy, const std::string& host, std::string_view port) {
  const auto addr = parseAddress(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    const std::string_view item = std::string_view(no_proxy).substr(start, comma - start);
    std::string entry = encoding::AsciiLower(encoding::TrimAscii(item));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (addr && inNetwork(*addr, entry)) return true;
      continue;
    }
    // An optional port: "name:port", "[v6]:port"; a bare IPv6 address has no port.
    std::string entry_port;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto entry_addr = parseAddress(entry)) {
      if (addr && *addr == *entry_addr) return true;
      continue;
    }
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) {
      if (host.ends_with(entry)) return true;
      continue;
    }
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ProcessEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Result<std::optional<ProxyServer>> ProxyForTarget(std::string_view scheme, std::string_view host_view,
                                                  std::string_view port, const EnvironmentLookup& env) {
  const std::string host = encoding::AsciiLower(host_view);
  if (host == "localhost") return std::nullopt;
  if (auto addr = parseAddress(host); addr && isLoopback(*addr)) return std::nullopt;

  std::string value;
  if (scheme == "https" || scheme == "wss") {
    value = firstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (env("REQUEST_METHOD").empty()) {
    // Under CGI, HTTP_PROXY may come from a request header: never used.
    value = firstSet(env, "HTTP_PROXY", "http_proxy");
  }
  value = std::string(encoding::TrimAscii(value));
  if (value.empty()) return std::nullopt;
  if (exempt(firstSet(env, "NO_PROXY", "no_proxy"), host, port)) return std::nullopt;

  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto url = boost::urls::parse_uri(value);
  if (!url) return Fail("invalid proxy address " + value);
  if (encoding::AsciiLower(url->scheme()) != "http") return Fail("proxy: unknown scheme: " + std::string(url->scheme()));
  ProxyServer proxy;
  proxy.host = std::string(url->host_address());
  proxy.port = url->has_port() ? std::string(url->port()) : "80";
  if (proxy.host.empty()) return Fail("invalid proxy address " + value);
  if (url->has_userinfo()) {
    const std::string credentials = std::string(url->user()) + ":" + std::string(url->password());
    proxy.authorization = "Basic " + encoding::EncodeBase64(credentials, encoding::Base64::kStd);
  }
  return proxy;
}

}  // namespace kovra::agent::http

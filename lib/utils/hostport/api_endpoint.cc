/*
 * Turns an endpoint typed by a user into a URL and the host and port to connect to. A text that
 * starts with a scheme is handed to the URL parser and kept as written; any other is searched for
 * a port, which parseDecimal reads and which then decides between https and http.
 */
#include "utils/hostport/api_endpoint.h"

#include <charconv>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace kovra::hostport {
namespace {

// Decimal integer with an optional sign, as a strict whole-text conversion.
Result<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(fmt::format("parsing \"{}\": invalid syntax", s));
  // Unsigned, so that the magnitude 2^63 of the smallest int64_t can be held before the sign is
  // applied.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars still moves past all the digits, so this catches stray characters
  // first: "80:80" stops at the second ":" and is a syntax error, while a long run of digits
  // reaches the range check.
  if (end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || value > limit) {
    return Fail(fmt::format("parsing \"{}\": value out of range", s));
  }
  if (ec != std::errc()) return Fail(fmt::format("parsing \"{}\": invalid syntax", s));
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

}  // namespace

Result<APIEndpoint> ParseAPIEndpoint(std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    auto url = boost::urls::parse_uri(endpoint);
    if (!url) {
      return Fail(fmt::format("parse \"{}\": {}", endpoint, url.error().message()));
    }
    return APIEndpoint{std::string(endpoint), std::string(url->encoded_host_and_port())};
  }
  // "([^:]+)(:(.+))?", leftmost-longest: the first run of characters other
  // than ":", then, when a ":" and at least one more character follow, the
  // rest up to a line feed.
  size_t start = endpoint.find_first_not_of(':');
  if (start == std::string_view::npos) {
    return Fail("Could not parse host and port from the endpoint");
  }
  size_t colon = endpoint.find(':', start);
  std::string_view port;
  if (colon != std::string_view::npos) {
    port = endpoint.substr(colon + 1);
    port = port.substr(0, port.find('\n'));
  }
  bool https = true;
  // A missing port and an empty one, as in "host:", both keep https.
  if (!port.empty()) {
    Result<int64_t> number = parseDecimal(port);
    if (!number) {
      return Fail(fmt::format("Invalid port number '{}': {}", port, number.error().Message()));
    }
    // The last three digits decide: 8443 leaves 443 and gives https, 8080 leaves 80 and gives
    // http. The remainder keeps its sign, so -443 gives http.
    https = *number % 1000 == 443;
  }
  return APIEndpoint{fmt::format("{}://{}", https ? "https" : "http", endpoint),
                     std::string(endpoint)};
}

}  // namespace kovra::hostport

/*
 * Splits and joins target addresses, and rewrites IP address hosts in one canonical spelling.
 * Parse and Join both set aside the relay prefix, work on the rest, pass the host through
 * CanonicalIP and put the prefix back. They keep no state, so the order of calls does not matter.
 */
#include "utils/hostport/hostport.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/network.h"

namespace kovra::hostport {
namespace {

// "^(.*):([0-9]+)$": everything up to the last ":" that is followed only by
// digits ("." does not cross a line feed).
std::optional<HostPort> matchPortPattern(std::string_view s) {
  // Testing just the last ":" is enough: digits hold no ":", so no earlier one could be followed
  // by digits alone.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = s.substr(colon + 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string_view head = s.substr(0, colon);
  if (head.find('\n') != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(head), std::string(digits)};
}

// "^[[](.+)[]]$": the inside of a whole bracketed text.
std::optional<std::string> matchBracketPattern(std::string_view s) {
  // Three characters is the least that leaves something inside, so "[]" does not match and stays
  // as it is.
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return std::nullopt;
  std::string_view inside = s.substr(1, s.size() - 2);
  if (inside.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(inside);
}

// Lets host names through unchanged, since CanonicalIP gives an empty text for anything that is
// not an address.
std::string canonicalOrSelf(std::string h) {
  std::string canonical = CanonicalIP(h);
  return canonical.empty() ? h : canonical;
}

}  // namespace

std::string CanonicalIP(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return "";
  const auto address = platform::ParseIpLiteral(std::string(s));
  if (!address) return "";
  const std::array<uint8_t, 16>& b = address->bytes;
  if (address->v4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4. A single zero group is written as 0.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i accounts for the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in ":".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

ExtenderPrefix ParseExtenderPrefix(std::string_view s) {
  size_t slash = s.find('/');
  if (slash != std::string_view::npos && slash > 0 &&
      s.substr(0, slash).find(':') == std::string_view::npos) {
    return {std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
  }
  return {"", std::string(s)};
}

HostPort Parse(std::string_view s) {
  ExtenderPrefix split = ParseExtenderPrefix(s);
  HostPort out;
  if (std::optional<HostPort> m = matchPortPattern(split.rest)) {
    // The port pattern also matches a bare IPv6 address: "fe80::1:22" would split into "fe80::1"
    // and "22". When the whole text is an address it is taken as the host, with no port.
    if (!CanonicalIP(split.rest).empty()) {
      out.host = split.rest;
    } else {
      out = *m;
      if (std::optional<std::string> inside = matchBracketPattern(out.host)) out.host = *inside;
    }
  } else {
    std::optional<std::string> inside = matchBracketPattern(split.rest);
    out.host = inside ? *inside : split.rest;
  }
  out.host = canonicalOrSelf(std::move(out.host));
  if (!split.prefix.empty()) out.host = split.prefix + "/" + out.host;
  return out;
}

std::string Join(std::string_view host, std::string_view port) {
  ExtenderPrefix split = ParseExtenderPrefix(host);
  // Brackets come off first, so "[::1]" and "::1" join alike and are not bracketed twice.
  std::optional<std::string> inside = matchBracketPattern(split.rest);
  std::string h = canonicalOrSelf(inside ? *inside : split.rest);
  std::string out = h;
  if (!port.empty()) {
    out = h.find(':') == std::string::npos ? fmt::format("{}:{}", h, port)
                                           : fmt::format("[{}]:{}", h, port);
  }
  if (!split.prefix.empty()) out = split.prefix + "/" + out;
  return out;
}

}  // namespace kovra::hostport

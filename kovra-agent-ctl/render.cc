/*
 * Turns role names and server texts into a form fit for a terminal, and turns typed arguments back
 * into plain names. Quote and Unquote form the core: Quote walks its input one UTF-8 sequence at a
 * time through decodeRune, and unquoteDouble rebuilds the bytes, using appendRune for code points.
 * The Render functions and SafeText decide whether quoting is needed, with hasControl as their
 * shared test. No state is kept between calls.
 */
#include "kovra-agent-ctl/render.h"

#include <cstdint>

#include <fmt/format.h>

#include "encoding/hex.h"

namespace kovra::ctl {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view s, size_t i, char32_t& rune) {
  // The unsigned cast matters where char is signed: byte 0xC3 would otherwise be negative and pass
  // the ASCII test below.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    // Reached by a stray continuation byte (0x80 to 0xBF) and by 0xF8 and above, which start no
    // sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before its missing bytes are read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below its minimum of 0x80, and ED A0 80 to the surrogate 0xD800; both
  // return 0. The rune is then meaningless, so callers must look at the length first.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Encodes without checking, so the caller must have excluded surrogates and values above 0x10FFFF.
// 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Takes the text between the outer quotes. A bare quote, a raw newline or one bad escape rejects
// the whole text, so no partial result gets out.
std::optional<std::string> unquoteDouble(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    // From here i stands behind the escape letter, and each continue below resumes the outer loop
    // there.
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      default: break;
    }
    // Octal takes exactly three digits, e being the first: \101 gives 1, then 8, then 65, the
    // letter A.
    if (e >= '0' && e <= '7') {
      if (i + 2 > body.size()) return std::nullopt;
      unsigned v = static_cast<unsigned>(e - '0');
      for (size_t k = 0; k < 2; ++k) {
        const char d = body[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + static_cast<unsigned>(d - '0');
      }
      // Three octal digits reach 511, so \400 (256) and above would not fit in a byte.
      if (v > 255) return std::nullopt;
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    size_t digits;
    if (e == 'x') {
      digits = 2;
    } else if (e == 'u') {
      digits = 4;
    } else if (e == 'U') {
      digits = 8;
    } else {
      return std::nullopt;
    }
    if (i + digits > body.size()) return std::nullopt;
    // Eight hex digits fill exactly 32 bits, so the sum cannot overflow before the range check.
    char32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int h = encoding::HexDigitValue(body[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      appendRune(out, v);
    }
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t len = decodeRune(s, i, r);
    if (len == 0) {
      // Only the offending byte is escaped; decoding restarts at the next one, so valid characters
      // after it survive.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r >= 0x80 && r < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::optional<std::string> Unquote(std::string_view s) {
  // A lone quote character is both front and back, so the length has to be tested first.
  if (s.size() < 2) return std::nullopt;
  const char q = s.front();
  if (q != s.back()) return std::nullopt;
  const std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (q == '"') return unquoteDouble(body);
  return std::nullopt;
}

namespace {

// C0 controls, DEL and the C1 controls in their UTF-8 form.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C2 80 to C2 9F encode the C1 controls; C2 A0, the no-break space, lies just outside and
    // passes.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string SafeText(std::string_view s) { return hasControl(s) ? Quote(s) : std::string(s); }

std::string RenderRole(std::string_view role) {
  if (role.find(' ') == std::string_view::npos && !hasControl(role)) return std::string(role);
  return Quote(role);
}

std::string RenderAWSRole(std::string_view entry) {
  // The first bar splits the entry; later bars stay in the description.
  const size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return RenderRole(entry);
  const std::string_view name = entry.substr(0, bar);
  const std::string_view description = entry.substr(bar + 1);
  if (name.find(' ') == std::string_view::npos && !hasControl(name)) {
    return fmt::format("{}  {}", name, SafeText(description));
  }
  return fmt::format("{}  {}", Quote(name), Quote(description));
}

std::string ParseRoleArgument(std::string_view arg) {
  if (auto unquoted = Unquote(arg)) return *std::move(unquoted);
  return std::string(arg);
}

std::string PadRight(std::string_view s, size_t width) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t len = decodeRune(s, i, r);
    // An invalid byte counts as one character, which also keeps the loop moving.
    i += len == 0 ? 1 : len;
    ++count;
  }
  std::string out(s);
  // Longer texts are returned uncut, and the test keeps the unsigned subtraction from wrapping.
  if (count < width) out.append(width - count, ' ');
  return out;
}

}  // namespace kovra::ctl

#include "utils/model/json_codec.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "encoding/utf8.h"

namespace kovra::model::json {
namespace {

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
std::string cleanMessage(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

// The deepest nesting of arrays and objects in a document, strings skipped.
// A scan this cheap spares the parser a callback on every value for the
// documents that cannot be too deep, which are all but hostile ones.
int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string Dump(const Value& value, int indent) {
  std::string text;
  try {
    text = value.dump(indent, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception& e) {
    return "null";
  }
  // These characters only occur inside strings, so a plain replacement
  // escapes exactly the string contents.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  struct TooDeep {};
  // Documents come from the network: refuse absurd nesting before it can
  // exhaust the stack of the recursive writer.
  auto limit_depth = [](int depth, Value::parse_event_t, Value&) {
    if (depth > kMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    std::string repaired;
    std::string_view valid = text;
    if (!encoding::IsValidUtf8(text)) {
      repaired = encoding::ReplaceInvalidUtf8(text);
      valid = repaired;
    }
    if (nestingDepth(valid) <= kMaxDepth) return Value::parse(valid.begin(), valid.end());
    return Value::parse(valid.begin(), valid.end(), limit_depth);
  } catch (const TooDeep&) {
    return Fail(fmt::format("exceeded max depth of {}", kMaxDepth));
  } catch (const std::exception& e) {
    return Fail(cleanMessage(e.what()));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Fail("EOF");
  try {
    // The stream reader stops after the first value.
    std::istringstream in{encoding::ReplaceInvalidUtf8(text.substr(start))};
    Value value;
    in >> value;
    return value;
  } catch (const std::exception& e) {
    return Fail(cleanMessage(e.what()));
  }
}

namespace internal {

Value EncodeRaw(const RawJson& raw) {
  if (raw.text.empty()) return Value(nullptr);
  Result<Value> v = Parse(raw.text);
  return v ? *v : Value(nullptr);
}

Error TypeError(const Value& got, std::string_view where, const std::string& type) {
  std::string kind = got.type_name();
  if (kind == "boolean") kind = "bool";
  if (got.is_number()) kind = "number " + got.dump();
  return Error::New(fmt::format("json: cannot unmarshal {} into {} of type {}", kind, where, type));
}

}  // namespace internal
}  // namespace kovra::model::json

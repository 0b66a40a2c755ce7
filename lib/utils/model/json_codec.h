// JSON encoding and decoding of plain record structures, driven by a field
// list that each record declares next to its members (like struct tags):
//
//   struct KeyValue {
//     std::string K;
//     std::string V;
//     static constexpr std::string_view kJsonName = "KeyValue";
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::Tag("k", &KeyValue::K), json::Tag("v", &KeyValue::V));
//     }
//   };
//
// Member types: std::string, bool, int64_t, uint64_t, double, Time, RawJson,
// std::vector<U>, std::optional<U> ("or null"), std::map<std::string, U> and
// other records.
//
// Encoding writes the keys in the listed order; a field declared with
// json::OmitEmpty is left out when it holds the empty text, zero, false, an
// empty list or map, or no value; every other field is always written, an
// empty list or map and an absent optional as null. Texts are written with
// <, > and & as \u003c, \u003e and \u0026.
//
// Decoding ignores unknown keys, matches keys exactly first and then without
// regard to ASCII letter case, leaves missing keys and null values at their
// defaults, and fails the whole document when a value has the wrong type (a
// text for a list, a number for a boolean, a fraction for an integer, a time
// that is not RFC 3339). No exception leaves these functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoding/ascii.h"
#include "errors/error.h"
#include "utils/model/time.h"

namespace kovra::model {

// Any JSON value kept as its text, unparsed; empty when absent.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

namespace json {

using Value = nlohmann::ordered_json;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool omit_empty;
};

template <class T, class M>
constexpr Field<T, M> Tag(std::string_view key, M T::*member) {
  return {key, member, false};
}
template <class T, class M>
constexpr Field<T, M> OmitEmpty(std::string_view key, M T::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires {
  T::JsonFields();
  T::kJsonName;
};

// The text of a JSON value: compact (indent < 0) or indented by `indent`
// blanks per level, with <, >, &, U+2028 and U+2029 escaped.
std::string Dump(const Value& value, int indent = -1);
// Deepest nesting of arrays and objects that Parse accepts.
inline constexpr int kMaxDepth = 1000;

// Parses exactly one JSON value (surrounding white space allowed); deeper
// nesting than kMaxDepth fails with "exceeded max depth of 1000".
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of the text and ignores what follows. An input
// with no value at all fails with "EOF".
Result<Value> ParseFirst(std::string_view text);

namespace internal {

template <class T> struct IsVector : std::false_type {};
template <class U> struct IsVector<std::vector<U>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class U> struct IsOptional<std::optional<U>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class U> struct IsMap<std::map<std::string, U>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, Time>) return "time";
  else if constexpr (std::is_same_v<T, RawJson>) return "raw";
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value) return "map[string]" + TypeName<typename T::mapped_type>();
  else return std::string(T::kJsonName);
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text.empty();
  } else {
    return false;  // times and records are never left out
  }
}

Value EncodeRaw(const RawJson& raw);
Error TypeError(const Value& got, std::string_view where, const std::string& type);

template <class T>
Value Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return Value(v.ToRfc3339());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return EncodeRaw(v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) return Value(nullptr);
    Value out = Value::array();
    for (const auto& e : v) out.push_back(Encode(e));
    return out;
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value() ? Encode(*v) : Value(nullptr);
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) return Value(nullptr);
    Value out = Value::object();
    for (const auto& [k, e] : v) out[k] = Encode(e);
    return out;
  } else {
    static_assert(Record<T>, "not a JSON record");
    Value out = Value::object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = v.*(field.member);
                if (field.omit_empty && IsEmpty(member)) return;
                out[std::string(field.key)] = Encode(member);
              }(),
              ...);
        },
        T::JsonFields());
    return out;
  }
}

template <class T>
Status Decode(const Value& j, T& out, std::string_view where);

template <class T>
Status DecodeRecordFields(const Value& j, T& out) {
  for (const auto& [key, value] : j.items()) {
    Status status;
    bool matched = false;
    auto try_fields = [&](bool fold) {
      std::apply(
          [&](const auto&... field) {
            (
                [&] {
                  if (matched) return;
                  if (fold ? !encoding::AsciiEqualsIgnoreCase(field.key, key) : field.key != key) return;
                  matched = true;
                  std::string where = std::string(T::kJsonName) + "." + std::string(field.key);
                  status = Decode(value, out.*(field.member), where);
                }(),
                ...);
          },
          T::JsonFields());
    };
    try_fields(false);
    if (!matched) try_fields(true);
    if (!status) return status;
  }
  return {};
}

template <class T>
Status Decode(const Value& j, T& out, std::string_view where) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (Status s = Decode(j, inner, where); !s) return s;
    out = std::move(inner);
    return {};
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out.text = Dump(j);
    return {};
  } else {
    if (j.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};
    }
    auto fail = [&] { return std::unexpected(TypeError(j, where, TypeName<T>())); };
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return fail();
      out = j.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return fail();
      out = j.template get<bool>();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (j.is_number_integer() && !j.is_number_unsigned()) {
        out = j.template get<int64_t>();
      } else if (j.is_number_unsigned() &&
                 j.template get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(j.template get<uint64_t>());
      } else {
        return fail();
      }
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      if (j.is_number_unsigned()) {
        out = j.template get<uint64_t>();
      } else if (j.is_number_integer() && j.template get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(j.template get<int64_t>());
      } else {
        return fail();
      }
    } else if constexpr (std::is_same_v<T, double>) {
      if (!j.is_number()) return fail();
      out = j.template get<double>();
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return fail();
      Result<Time> t = Time::Parse(j.template get_ref<const std::string&>());
      if (!t) return std::unexpected(Error::Wrap(std::string(where), t.error()));
      out = *t;
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return fail();
      T items;
      items.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        if (Status s = Decode(e, item, where); !s) return s;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return fail();
      for (const auto& [k, e] : j.items()) {
        typename T::mapped_type item{};
        if (Status s = Decode(e, item, where); !s) return s;
        out[k] = std::move(item);
      }
    } else {
      static_assert(Record<T>, "not a JSON record");
      if (!j.is_object()) return fail();
      return DecodeRecordFields(j, out);
    }
    return {};
  }
}

}  // namespace internal

// The record as a JSON value.
template <Record T>
Value ToValue(const T& record) {
  return internal::Encode(record);
}

// The record as compact JSON text.
template <Record T>
std::string ToJson(const T& record) {
  return Dump(internal::Encode(record));
}

// Decodes a record from a JSON value; a JSON null leaves it empty.
template <Record T>
Result<T> FromValue(const Value& value) {
  T out{};
  try {
    if (Status s = internal::Decode(value, out, T::kJsonName); !s) return std::unexpected(s.error());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

// Decodes a record from a JSON text that holds exactly one value.
template <Record T>
Result<T> FromJson(std::string_view text) {
  Result<Value> value = Parse(text);
  if (!value) return std::unexpected(value.error());
  return FromValue<T>(*value);
}

}  // namespace json
}  // namespace kovra::model

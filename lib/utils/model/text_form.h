// Plain text forms of records for log lines, in the usual "%v" layout:
// a record as "{field field ...}" in declaration order, a list as
// "[a b]", a map as "map[k:v]", an absent optional as "<nil>" and a present
// record optional as "&{...}". A record that defines `TextForm()` is shown
// that way instead (used to keep secrets out).
#pragma once

#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "utils/model/json_codec.h"

namespace kovra::model::text {

template <class T>
concept HasTextForm = requires(const T& v) {
  { v.TextForm() } -> std::convertible_to<std::string>;
};

template <class T>
std::string Format(const T& v) {
  using json::internal::IsMap;
  using json::internal::IsOptional;
  using json::internal::IsVector;
  if constexpr (HasTextForm<T>) {
    return v.TextForm();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text;
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += " ";
      out += Format(v[i]);
    }
    return out + "]";
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return "<nil>";
    if constexpr (json::Record<typename T::value_type>) return "&" + Format(*v);
    return Format(*v);
  } else if constexpr (IsMap<T>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + Format(e);
    }
    return out + "]";
  } else {
    static_assert(json::Record<T>, "no text form");
    std::string out = "{";
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (!first) out += " ";
                first = false;
                out += Format(v.*(field.member));
              }(),
              ...);
        },
        T::JsonFields());
    return out + "}";
  }
}

}  // namespace kovra::model::text

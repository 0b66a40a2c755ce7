// Declares a record's JSON name, field list and equality in one line; see
// json_codec.h for the encoding rules.
//
//   struct KeyValue {
//     std::string K, V;
//     KOVRA_JSON_RECORD(KeyValue, Tag("k", &Self::K), Tag("v", &Self::V))
//   };
#pragma once

#include <tuple>

#include "utils/model/json_codec.h"

#define KOVRA_JSON_RECORD(Type, ...)                          \
  static constexpr std::string_view kJsonName = #Type;        \
  static constexpr auto JsonFields() {                        \
    using namespace ::kovra::model::json;                     \
    using Self = Type;                                        \
    return std::make_tuple(__VA_ARGS__);                      \
  }                                                           \
  bool operator==(const Type&) const = default;

// The record encoder and decoder of the SSH wire encoding.
//
// A record declares its fields, in wire order, with a static SecshFields()
// function returning a tuple of field descriptors; the wire kind of each
// field follows from its C++ type:
//
//   struct ForwardRequest {
//     uint8_t type = 40;
//     std::string host;
//     std::string token;
//     static constexpr auto SecshFields() {
//       return std::make_tuple(secsh::Field("Type", &ForwardRequest::type),
//                              secsh::Field("Host", &ForwardRequest::host),
//                              secsh::Field("Token", &ForwardRequest::token, "omitempty"));
//     }
//   };
//   auto bytes = secsh::Marshal(request);           // Result<Bytes>
//   Status st = secsh::Unmarshal(bytes, request);
//
// Kinds and wire forms:
//   bool                          1 byte (reads: non-zero is true)
//   8/16/32/64-bit integers       1/2/4/8 bytes, big-endian; enums by their
//                                 underlying type
//   WordInt, WordUint             4 bytes, the low 32 bits (machine word);
//                                 read back as 0..4294967295
//   std::string                   string
//   Bytes (vector<uint8_t>)       string
//   std::vector<T>                uint32 element count, then each element
//   BigInt                        mpint
//   T*, unique_ptr, shared_ptr, optional  the value referred to; an absent
//                                 reference to a BigInt is written as zero,
//                                 an absent reference to anything else is
//                                 written and read as nothing
//   record (has SecshFields)      every field in order; no count, no tags
// float, double, complex numbers, fixed-size arrays, maps, variants,
// functions, queues and untyped pointers (void*) fail at run time with
// "Marshal: value %s not implemented yet" / "Unmarshal: value %s not
// implemented yet".
//
// Field options (comma-separated words, blanks around words ignored):
//   "ignore"              skipped both ways
//   "omitempty"           not written when the field holds its zero value
//   "ignoreUnmarshall"    written, but not read (keeps its value)
//   "optionalUnmarshall"  a clean end of input before the field's first byte
//                         is no error; decoding goes on with the next field
// A field's condition text is consulted only when the caller passes a
// Condition; the field is written/read when it answers true.
#pragma once

#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <variant>
#include <vector>
#include <any>
#include <array>

#include "errors/error.h"
#include "secsh/buffer.h"

namespace kovra::secsh {

// Machine-word integers: 4 bytes on the wire.
struct WordInt {
  int64_t value = 0;
  friend bool operator==(const WordInt&, const WordInt&) = default;
};
struct WordUint {
  uint64_t value = 0;
  friend bool operator==(const WordUint&, const WordUint&) = default;
};

template <class C, class M>
struct FieldDescriptor {
  using Class = C;
  using Member = M;
  std::string_view name;
  M C::*member;
  std::string_view options;  // the "secsh" option list
  std::string_view cond;     // the "cond" condition text
};

template <class C, class M>
constexpr FieldDescriptor<C, M> Field(std::string_view name, M C::*member,
                                      std::string_view options = {}, std::string_view cond = {}) {
  return FieldDescriptor<C, M>{name, member, options, cond};
}

// The record a condition is asked about.
class RecordRef {
 public:
  template <class T>
  explicit RecordRef(const T& record) : ptr_(&record), type_(&typeid(T)) {}
  // The record as T, or nullptr when it is of another type.
  template <class T>
  const T* As() const {
    return *type_ == typeid(T) ? static_cast<const T*>(ptr_) : nullptr;
  }

 private:
  const void* ptr_;
  const std::type_info* type_;
};

// Answers whether a field with the given condition text is written or read.
using Condition = std::function<bool(const RecordRef& record, std::string_view cond)>;

// True when the comma-separated option list holds `word` (exact match,
// blanks around each word ignored).
bool HasTagValue(std::string_view options, std::string_view word);

namespace marshal_internal {

Error NotImplemented(std::string_view op, std::string_view kind);

template <class T>
concept Record = requires { T::SecshFields(); };

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsRef : std::false_type {};
template <class T, class D> struct IsRef<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsRef<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsRef<std::optional<T>> : std::true_type {};
template <class T> struct IsRef<T*> : std::bool_constant<!std::is_void_v<T> && !std::is_function_v<T>> {};
template <class T> struct IsComplex : std::false_type {};
template <class T> struct IsComplex<std::complex<T>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class T, size_t N> struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class... A> struct IsMap<std::map<A...>> : std::true_type {};
template <class... A> struct IsMap<std::multimap<A...>> : std::true_type {};
template <class... A> struct IsMap<std::unordered_map<A...>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... A> struct IsVariant<std::variant<A...>> : std::true_type {};
template <class T> struct IsFunction : std::false_type {};
template <class S> struct IsFunction<std::function<S>> : std::true_type {};
template <class T> struct IsQueue : std::false_type {};
template <class... A> struct IsQueue<std::deque<A...>> : std::true_type {};
template <class... A> struct IsQueue<std::queue<A...>> : std::true_type {};

// The kind name of a type the encoder does not support, or "" when it is
// supported.
template <class T>
constexpr std::string_view UnsupportedKind() {
  if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (IsComplex<T>::value)
    return sizeof(T) <= 8 ? "complex64" : "complex128";
  else if constexpr (std::is_array_v<T> || IsStdArray<T>::value) return "array";
  else if constexpr (IsMap<T>::value) return "map";
  else if constexpr (IsVariant<T>::value || std::is_same_v<T, std::any>) return "interface";
  else if constexpr (IsFunction<T>::value || std::is_function_v<T>) return "func";
  else if constexpr (IsQueue<T>::value) return "chan";
  else if constexpr ((std::is_pointer_v<T> && !IsRef<T>::value) || std::is_member_pointer_v<T>)
    return "unsafe.pointer";
  else return "";
}

template <class T>
constexpr bool kSupported = UnsupportedKind<T>().empty();

template <class T>
bool IsZero(const T& v);

template <Record T>
bool RecordIsZero(const T& rec) {
  return std::apply(
      [&](const auto&... f) { return (IsZero(rec.*(f.member)) && ...); }, T::SecshFields());
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_same_v<T, WordInt> || std::is_same_v<T, WordUint>) return v.value == 0;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, BigInt>) return v.IsZero();
  else if constexpr (IsRef<T>::value) return !static_cast<bool>(v);
  else if constexpr (Record<T>) return RecordIsZero(v);
  else return false;
}

template <class T>
Status EncodeValue(Writer& w, const T& v, const Condition& cond);

template <Record T>
Status EncodeRecord(Writer& w, const T& rec, const Condition& cond) {
  Status st;
  auto one = [&](const auto& f) -> bool {
    if (HasTagValue(f.options, "ignore")) return true;
    const auto& value = rec.*(f.member);
    if (HasTagValue(f.options, "omitempty") && IsZero(value)) return true;
    if (cond && !f.cond.empty() && !cond(RecordRef(rec), f.cond)) return true;
    st = EncodeValue(w, value, cond);
    return st.has_value();
  };
  std::apply([&](const auto&... f) { (one(f) && ...); }, T::SecshFields());
  return st;
}

template <class T>
Status EncodeValue(Writer& w, const T& v, const Condition& cond) {
  if constexpr (!kSupported<T>) {
    return Fail(NotImplemented("Marshal", UnsupportedKind<T>()));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.WriteBool(v);
  } else if constexpr (std::is_same_v<T, WordInt> || std::is_same_v<T, WordUint>) {
    w.WriteU32(static_cast<uint32_t>(v.value));
  } else if constexpr (std::is_enum_v<T>) {
    return EncodeValue(w, static_cast<std::underlying_type_t<T>>(v), cond);
  } else if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(v);
    if constexpr (sizeof(T) == 1) w.WriteU8(u);
    else if constexpr (sizeof(T) == 2) w.WriteU16(u);
    else if constexpr (sizeof(T) == 4) w.WriteU32(u);
    else if constexpr (sizeof(T) == 8) w.WriteU64(u);
    else return Fail(NotImplemented("Marshal", "int128"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.WriteString(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.WriteString(ByteView(v));
  } else if constexpr (IsVector<T>::value) {
    w.WriteU32(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) {
      if (auto st = EncodeValue(w, e, cond); !st) return st;
    }
  } else if constexpr (std::is_same_v<T, BigInt>) {
    w.WriteBigInt(v);
  } else if constexpr (IsRef<T>::value) {
    using Target = std::remove_cvref_t<decltype(*v)>;
    if (v) return EncodeValue(w, *v, cond);
    if constexpr (std::is_same_v<Target, BigInt>) w.WriteBigInt(BigInt());
  } else if constexpr (Record<T>) {
    return EncodeRecord(w, v, cond);
  } else {
    static_assert(Record<T>, "type has no wire kind: declare SecshFields() for a record");
  }
  return {};
}

// Reads a length or count and checks it against the input length.
inline Result<uint32_t> ReadBoundedLength(Reader& r, size_t input_len) {
  auto n = r.ReadU32();
  if (!n) return n;
  if (*n >= input_len) return Fail(ErrTruncatedInput());
  return n;
}

// Exactly n bytes of an item whose length was already read: a short input
// cut the item, whatever is left.
inline Result<ByteView> ReadBody(Reader& r, uint32_t n) {
  auto b = r.ReadFull(n);
  if (!b) return Fail(ErrUnexpectedEOF());
  return b;
}

template <class T>
Status DecodeValue(Reader& r, size_t input_len, T& v, const Condition& cond);

template <Record T>
Status DecodeRecord(Reader& r, size_t input_len, T& rec, const Condition& cond) {
  Status st;
  auto one = [&](const auto& f) -> bool {
    if (HasTagValue(f.options, "ignore") || HasTagValue(f.options, "ignoreUnmarshall")) return true;
    if (cond && !f.cond.empty() && !cond(RecordRef(rec), f.cond)) return true;
    size_t before = r.Offset();
    st = DecodeValue(r, input_len, rec.*(f.member), cond);
    if (!st && r.Offset() == before && st.error().Is(ErrEOF()) &&
        HasTagValue(f.options, "optionalUnmarshall")) {
      st = {};
    }
    return st.has_value();
  };
  std::apply([&](const auto&... f) { (one(f) && ...); }, T::SecshFields());
  return st;
}

template <class T>
Status DecodeValue(Reader& r, size_t input_len, T& v, const Condition& cond) {
  if constexpr (!kSupported<T>) {
    return Fail(NotImplemented("Unmarshal", UnsupportedKind<T>()));
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = r.ReadBool();
    if (!b) return Fail(b.error());
    v = *b;
  } else if constexpr (std::is_same_v<T, WordInt> || std::is_same_v<T, WordUint>) {
    auto u = ReadUint(r, 4);
    if (!u) return Fail(u.error());
    v.value = static_cast<decltype(v.value)>(*u);
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (auto st = DecodeValue(r, input_len, raw, cond); !st) return st;
    v = static_cast<T>(raw);
  } else if constexpr (std::is_integral_v<T>) {
    auto u = ReadUint(r, sizeof(T));
    if (!u) return Fail(u.error());
    v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(*u));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
                       std::is_same_v<T, BigInt>) {
    auto n = ReadBoundedLength(r, input_len);
    if (!n) return Fail(n.error());
    auto body = ReadBody(r, *n);
    if (!body) return Fail(body.error());
    if constexpr (std::is_same_v<T, BigInt>) v = BigInt::FromBytes(*body);
    else v = T(body->begin(), body->end());
  } else if constexpr (IsVector<T>::value) {
    auto n = ReadBoundedLength(r, input_len);
    if (!n) return Fail(n.error());
    T list;
    for (uint32_t i = 0; i < *n; ++i) {
      typename T::value_type elem{};
      if (auto st = DecodeValue(r, input_len, elem, cond); !st) {
        // An element missing altogether still cut the list short.
        if (st.error().Is(ErrEOF())) return Fail(ErrUnexpectedEOF());
        return st;
      }
      list.push_back(std::move(elem));
    }
    v = std::move(list);
  } else if constexpr (IsRef<T>::value) {
    using Target = std::remove_cvref_t<decltype(*v)>;
    if constexpr (std::is_same_v<Target, BigInt>) {
      BigInt fresh;
      if (auto st = DecodeValue(r, input_len, fresh, cond); !st) return st;
      if constexpr (std::is_same_v<T, std::optional<BigInt>>) {
        v = std::move(fresh);
      } else if constexpr (std::is_pointer_v<T>) {
        // A raw pointer owns nothing: fill what it points to, if anything.
        if (v == nullptr) return Fail(NotImplemented("Unmarshal", "ptr"));
        *v = std::move(fresh);
      } else {
        v.reset(new BigInt(std::move(fresh)));
      }
    } else {
      if (!v) return {};
      return DecodeValue(r, input_len, *v, cond);
    }
  } else if constexpr (Record<T>) {
    return DecodeRecord(r, input_len, v, cond);
  } else {
    static_assert(Record<T>, "type has no wire kind: declare SecshFields() for a record");
  }
  return {};
}

}  // namespace marshal_internal

// Encodes a value (a record or any supported kind) into a fresh buffer. On
// error no bytes are returned.
template <class T>
Result<Bytes> MarshalWithCondition(const T& value, const Condition& cond) {
  Writer w(64);
  if (auto st = marshal_internal::EncodeValue(w, value, cond); !st) return Fail(st.error());
  return w.Take();
}

template <class T>
Result<Bytes> Marshal(const T& value) {
  return MarshalWithCondition(value, Condition());
}

// Decodes into `target`; `input_len` is the bound that every length and
// count is checked against before anything is allocated. Trailing bytes
// are left unread. After a failure the target may be partly filled.
template <class T>
Status UnmarshalReaderWithCondition(Reader& r, size_t input_len, T& target, const Condition& cond) {
  return marshal_internal::DecodeValue(r, input_len, target, cond);
}

template <class T>
Status Unmarshal(ByteView data, T& target) {
  Reader r(data);
  return UnmarshalReaderWithCondition(r, data.size(), target, Condition());
}

}  // namespace kovra::secsh

// The small part of ASN.1 DER (X.690) that key formats need: a bounds-checked
// reader of tag-length-value elements and a writer. Used by the backends that
// have no DER codec of their own for SubjectPublicKeyInfo (RFC 5280), PKCS#8
// (RFC 5208), PKCS#1 (RFC 8017 appendix A) and SEC 1 keys, and ECDSA
// signature values.
//
//   der::Reader r(bytes);
//   der::Reader seq;
//   if (!r.ReadSequence(&seq) || !r.AtEnd()) ...   // one SEQUENCE, nothing after
//
// A Reader never owns its bytes: the span must outlive it and every view it
// hands out. Only definite lengths in their shortest form are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::crypto::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectId = 0x06;
inline constexpr uint8_t kSequence = 0x30;
// [n] EXPLICIT, constructed.
constexpr uint8_t ContextTag(int n) { return static_cast<uint8_t>(0xa0 + n); }

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool AtEnd() const { return data_.empty(); }
  // The tag of the next element, or 0 at the end.
  uint8_t PeekTag() const { return data_.empty() ? 0 : data_[0]; }

  // Reads one element with tag `tag`; its contents go to `*contents`. False
  // (and nothing consumed) when the tag differs or the element is cut short.
  bool Read(uint8_t tag, std::span<const uint8_t>* contents);
  // The same, but `*element` is the whole element, tag and length included.
  bool ReadElement(uint8_t tag, std::span<const uint8_t>* element);
  bool ReadSequence(Reader* contents);
  // A non-negative INTEGER as its minimal big-endian magnitude (zero:
  // empty). Refuses negative numbers and non-minimal encodings.
  bool ReadUnsigned(std::vector<uint8_t>* magnitude);
  bool ReadSmallInteger(int* value);
  // An OBJECT IDENTIFIER in dotted form ("1.2.840.10045.2.1").
  bool ReadObjectId(std::string* dotted);
  // A BIT STRING without unused bits.
  bool ReadBitString(std::span<const uint8_t>* bits);

 private:
  std::span<const uint8_t> data_;
};

// Appends elements; Sequence() and friends wrap already written contents.
class Writer {
 public:
  void Raw(std::span<const uint8_t> element) { out_.insert(out_.end(), element.begin(), element.end()); }
  void Element(uint8_t tag, std::span<const uint8_t> contents);
  // INTEGER from a big-endian magnitude (leading zero bytes ignored).
  void Unsigned(std::span<const uint8_t> magnitude);
  void SmallInteger(int value);
  void ObjectId(std::string_view dotted);
  void Null();
  void BitString(std::span<const uint8_t> bits);
  void OctetString(std::span<const uint8_t> bytes);
  void Sequence(const Writer& contents) { Element(kSequence, contents.out_); }

  const std::vector<uint8_t>& Bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }
  // Overwrites the written bytes (they held a secret).
  void Wipe();

 private:
  std::vector<uint8_t> out_;
};

// Overwrites memory in a way the compiler keeps.
void WipeBytes(std::span<uint8_t> bytes);

}  // namespace kovra::crypto::der

/*
 * Parses and builds DER elements. The typed reads all end up in Reader::Read, which checks tag and
 * length and moves the view past the element; they then test the contents and put the reader back
 * when they refuse them, so the caller can try another type at the same place. On the writing side
 * the typed methods prepare a body and Element puts the tag and the shortest length in front of
 * it, so nested structures are written from the inside out.
 */
#include "crypto/der.h"

#include <charconv>

namespace kovra::crypto::der {

bool Reader::Read(uint8_t tag, std::span<const uint8_t>* contents) {
  if (data_.size() < 2 || data_[0] != tag) return false;
  size_t len = data_[1];
  size_t header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // Indefinite (n == 0) and over-long lengths are not DER.
    if (n == 0 || n > sizeof(size_t) || data_.size() < 2 + n || data_[2] == 0) return false;
    len = 0;
    // Length bytes are big-endian: 82 01 2c has n = 2 and gives 0x012c = 300, with a header of 4
    // bytes.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | data_[2 + i];
    if (len < 0x80) return false;  // the short form was required
    header += n;
  }
  // The checks above ensure size() >= header, so the subtraction cannot wrap, while header + len
  // could overflow for a huge len.
  if (len > data_.size() - header) return false;
  *contents = data_.subspan(header, len);
  data_ = data_.subspan(header + len);
  return true;
}

bool Reader::ReadElement(uint8_t tag, std::span<const uint8_t>* element) {
  // Read moves data_ only on success, so the drop in size is the length of the whole element,
  // header included.
  const std::span<const uint8_t> before = data_;
  std::span<const uint8_t> contents;
  if (!Read(tag, &contents)) return false;
  *element = before.first(before.size() - data_.size());
  return true;
}

bool Reader::ReadSequence(Reader* contents) {
  std::span<const uint8_t> body;
  if (!Read(kSequence, &body)) return false;
  *contents = Reader(body);
  return true;
}

bool Reader::ReadUnsigned(std::vector<uint8_t>* magnitude) {
  // Read may already have moved past the element when its contents are refused, so the start is
  // kept to return to.
  Reader saved = *this;
  std::span<const uint8_t> body;
  // A set top bit means a negative number. A leading 00 is accepted only where it keeps the number
  // positive: 00 80 is 128, but 00 7f is refused. A lone 00 is zero.
  if (!Read(kInteger, &body) || body.empty() || (body[0] & 0x80) != 0 ||
      (body.size() > 1 && body[0] == 0 && (body[1] & 0x80) == 0)) {
    *this = saved;
    return false;
  }
  while (!body.empty() && body[0] == 0) body = body.subspan(1);
  magnitude->assign(body.begin(), body.end());
  return true;
}

bool Reader::ReadSmallInteger(int* value) {
  Reader saved = *this;
  std::vector<uint8_t> mag;
  // Two bytes limit the result to 0..65535. Zero arrives as an empty magnitude and leaves v at 0.
  if (!ReadUnsigned(&mag) || mag.size() > 2) {
    *this = saved;
    return false;
  }
  int v = 0;
  for (uint8_t b : mag) v = (v << 8) | b;
  *value = v;
  return true;
}

bool Reader::ReadObjectId(std::string* dotted) {
  Reader saved = *this;
  std::span<const uint8_t> body;
  // A top bit on the last byte promises another byte, so the final arc would be cut short.
  if (!Read(kObjectId, &body) || body.empty() || (body.back() & 0x80) != 0) {
    *this = saved;
    return false;
  }
  std::string out;
  uint64_t arc = 0;
  bool first = true;
  for (size_t i = 0; i < body.size(); ++i) {
    if (arc == 0 && body[i] == 0x80) {  // a leading 0x80 is not minimal
      *this = saved;
      return false;
    }
    // Shifting a larger arc left by 7 would lose its top bits.
    if (arc > (UINT64_MAX >> 7)) {
      *this = saved;
      return false;
    }
    arc = (arc << 7) | (body[i] & 0x7f);
    if (body[i] & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * top + second: 42 gives 1.2. Only top arc 2 may
      // have a second arc above 39, so 120 gives 2.40.
      const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(arc - 40 * top);
      first = false;
    } else {
      out += "." + std::to_string(arc);
    }
    arc = 0;
  }
  *dotted = std::move(out);
  return true;
}

bool Reader::ReadBitString(std::span<const uint8_t>* bits) {
  Reader saved = *this;
  std::span<const uint8_t> body;
  // The first content byte counts the unused bits at the end; only whole bytes are accepted.
  if (!Read(kBitString, &body) || body.empty() || body[0] != 0) {
    *this = saved;
    return false;
  }
  *bits = body.subspan(1);
  return true;
}

void Writer::Element(uint8_t tag, std::span<const uint8_t> contents) {
  out_.push_back(tag);
  const size_t len = contents.size();
  if (len < 0x80) {
    out_.push_back(static_cast<uint8_t>(len));
  } else {
    uint8_t bytes[sizeof(size_t)];
    size_t n = 0;
    // Bytes are collected lowest first and written back to front: 300 gives 2c, 01 and comes out
    // as 82 01 2c.
    for (size_t v = len; v != 0; v >>= 8) bytes[n++] = static_cast<uint8_t>(v & 0xff);
    out_.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) out_.push_back(bytes[--n]);
  }
  out_.insert(out_.end(), contents.begin(), contents.end());
}

void Writer::Unsigned(std::span<const uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  std::vector<uint8_t> body;
  // Room for everything up front means the vector never reallocates and leaves a copy that the
  // wipe below cannot reach.
  body.reserve(magnitude.size() + 1);
  // A 00 keeps a set top bit from reading as a sign: 80 becomes 02 02 00 80. Zero needs one
  // content byte, 02 01 00.
  if (magnitude.empty() || (magnitude[0] & 0x80) != 0) body.push_back(0);
  body.insert(body.end(), magnitude.begin(), magnitude.end());
  Element(kInteger, body);
  WipeBytes(body);
}

void Writer::SmallInteger(int value) {
  uint8_t bytes[2] = {static_cast<uint8_t>((value >> 8) & 0xff), static_cast<uint8_t>(value & 0xff)};
  Unsigned(bytes);
}

void Writer::ObjectId(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view part = dotted.substr(0, dot);
    uint64_t v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    arcs.push_back(v);
    dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
  }
  std::vector<uint8_t> body;
  for (size_t i = 1; i < arcs.size(); ++i) {
    // The first two arcs share one number, so 1.2 becomes 42.
    uint64_t v = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
    // Ten groups of 7 bits cover a 64-bit value. They are filled lowest first and written in
    // reverse, with the top bit on all but the last: 840 becomes 86 48.
    uint8_t groups[10];
    size_t n = 0;
    do {
      groups[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v != 0);
    while (n > 1) body.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    body.push_back(groups[0]);
  }
  Element(kObjectId, body);
}

void Writer::Null() { Element(kNull, {}); }

void Writer::BitString(std::span<const uint8_t> bits) {
  std::vector<uint8_t> body;
  body.reserve(bits.size() + 1);
  body.push_back(0);
  body.insert(body.end(), bits.begin(), bits.end());
  Element(kBitString, body);
}

void Writer::OctetString(std::span<const uint8_t> bytes) { Element(kOctetString, bytes); }

void Writer::Wipe() { WipeBytes(out_); }

void WipeBytes(std::span<uint8_t> bytes) {
  // Volatile writes count as observable, so they stay even if the memory is not read again.
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace kovra::crypto::der

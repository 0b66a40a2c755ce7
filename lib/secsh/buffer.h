// The SSH wire encoding's bounds-checked buffer: a Reader over a byte span and
// a Writer that appends to a growable byte vector.
//
// Every decoder of SSH-shaped bytes (agent messages, key and signature blobs,
// certificates, forwarder messages) reads through Reader; every encoder
// writes through Writer. All integers are big-endian; nothing is aligned.
//
//   string  = uint32 length N, then N bytes
//   mpint   = string holding the unsigned magnitude, most significant byte
//             first, with one 0x00 in front when the top bit is set; zero is
//             the empty string
//
// End of input comes in two flavours, as sentinel errors compared with Is():
//   ErrEOF()            "EOF"             not one byte of the item was there
//   ErrUnexpectedEOF()  "unexpected EOF"  the item was cut short
// A string whose length was read but whose body is short fails with
// ErrTruncatedData() "truncated data".
//
// A Reader never owns its bytes: the span must outlive it, and so must every
// view it hands out. A failed read leaves the reader where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace kovra::secsh {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Clean end of input: "EOF".
const Error& ErrEOF();
// Input ended inside an item: "unexpected EOF".
const Error& ErrUnexpectedEOF();

// The largest mpint a decoder takes, as OpenSSH: 16384 bits. A larger one is
// refused with ErrBigIntTooLarge() ("bignum is too large").
inline constexpr size_t kMaxBigIntBits = 16384;
const Error& ErrBigIntTooLarge();
// A string's length was read but fewer bytes follow: "truncated data".
const Error& ErrTruncatedData();
// The record decoder met a length or count not less than its input length:
// "Truncated input".
const Error& ErrTruncatedInput();

// A non-negative big integer held as its big-endian magnitude, without
// leading zero bytes (zero is the empty magnitude).
class BigInt {
 public:
  BigInt() = default;
  // Leading zero bytes are dropped; the bytes are never read as signed.
  static BigInt FromBytes(ByteView magnitude);
  static BigInt FromUint64(uint64_t value);

  // Minimal big-endian magnitude; empty for zero.
  const Bytes& Magnitude() const { return mag_; }
  bool IsZero() const { return mag_.empty(); }
  // Number of significant bits (0 for zero).
  size_t BitLen() const;
  // The value when it fits in 64 bits.
  std::optional<uint64_t> ToUint64() const;
  // Decimal text, e.g. "65537".
  std::string ToDecimal() const;

  friend bool operator==(const BigInt&, const BigInt&) = default;

 private:
  Bytes mag_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView data) : data_(data) {}
  explicit Reader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

  size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  // Bytes consumed so far.
  size_t Offset() const { return pos_; }
  // The unread bytes.
  ByteView Rest() const { return data_.subspan(pos_); }

  // Exactly n bytes as a view into the input. n == 0 always succeeds.
  // Nothing left: ErrEOF; some but fewer than n: ErrUnexpectedEOF.
  Result<ByteView> ReadFull(size_t n);
  Status Skip(size_t n);

  // Fixed-width big-endian integers (ReadFull semantics for end of input).
  Result<uint8_t> ReadU8();
  Result<uint16_t> ReadU16();
  Result<uint32_t> ReadU32();
  Result<uint64_t> ReadU64();
  Result<int32_t> ReadI32();
  Result<int64_t> ReadI64();
  // One byte; any non-zero value is true.
  Result<bool> ReadBool();

  // An SSH string (DecodeData): the uint32 length (ErrEOF / ErrUnexpectedEOF
  // when fewer than 4 bytes), then that many bytes (ErrTruncatedData when
  // fewer remain). Nothing is allocated from the announced length.
  Result<ByteView> ReadStringView();
  Result<Bytes> ReadString();
  Result<std::string> ReadText();
  // An mpint: a string taken as an unsigned magnitude (a leading 0x00 is
  // harmless, the top bit is never a sign).
  Result<BigInt> ReadBigInt();
  // An SSH string whose content is read by a nested reader (the returned
  // reader views this reader's input).
  Result<Reader> ReadSubReader();

 private:
  ByteView data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buf_.reserve(reserve); }

  const Bytes& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  // Moves the contents out; the writer is empty afterwards.
  Bytes Take() { return std::move(buf_); }

  void WriteU8(uint8_t v);
  void WriteU16(uint16_t v);
  void WriteU32(uint32_t v);
  void WriteU64(uint64_t v);
  void WriteBool(bool v) { WriteU8(v ? 1 : 0); }
  // Raw bytes, no length.
  void WriteRaw(ByteView data);
  void WriteRaw(std::string_view data);
  // An SSH string: uint32 length, then the bytes.
  void WriteString(ByteView data);
  void WriteString(std::string_view data);
  // An mpint of a non-negative value.
  void WriteBigInt(const BigInt& v);
  // An mpint from a big-endian magnitude (leading zero bytes are dropped).
  void WriteMpint(ByteView magnitude);

  // Reserves a uint32 length slot and returns its offset; EndString(slot)
  // later fills it with the number of bytes written after it. Lets a caller
  // write a nested string without a second buffer.
  size_t BeginString();
  void EndString(size_t slot);

 private:
  Bytes buf_;
};

// The primitive readers and writers of the wire encoding, as free functions.
// Writing to memory cannot fail.
void EncodeData(Writer& w, ByteView data);
void EncodeData(Writer& w, std::string_view data);
Result<Bytes> DecodeData(Reader& r);
void EncodeBigInt(Writer& w, const BigInt& v);
Result<BigInt> DecodeBigInt(Reader& r);
// Read exactly `width` bytes (1 to 8) and fold them big-endian into a 64-bit
// value without sign extension; callers of signed fields keep only the
// field's width.
Result<uint64_t> ReadUint(Reader& r, size_t width);

}  // namespace kovra::secsh

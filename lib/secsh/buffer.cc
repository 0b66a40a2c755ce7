/*
 * Implements the SSH wire primitives over memory. Reader's fixed-width reads all go through
 * ReadFull, which checks the bounds and moves the position, and its string-shaped reads go through
 * ReadStringView. Writer appends to one byte vector, and BeginString and EndString go back to fill
 * in a length once the content is known. BigInt sits between the two as a magnitude stripped of
 * leading zeros, so mpints of different spelling compare equal.
 */
#include "secsh/buffer.h"

#include <algorithm>
#include <array>
#include <limits>

namespace kovra::secsh {

// The local static is built on first use and lives until the process ends, so callers may keep its
// address. The other sentinels work the same way.
const Error& ErrEOF() {
  static const Error err = Error::New("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err = Error::New("unexpected EOF");
  return err;
}

const Error& ErrBigIntTooLarge() {
  static const Error err = Error::New("bignum is too large");
  return err;
}

const Error& ErrTruncatedData() {
  static const Error err = Error::New("truncated data");
  return err;
}

const Error& ErrTruncatedInput() {
  static const Error err = Error::New("Truncated input");
  return err;
}

// --- BigInt ---

BigInt BigInt::FromBytes(ByteView magnitude) {
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  BigInt v;
  v.mag_.assign(first, magnitude.end());
  return v;
}

// Writes all eight bytes and lets FromBytes strip the zeros in front: 65537 becomes 01 00 01.
BigInt BigInt::FromUint64(uint64_t value) {
  std::array<uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i) {
    be[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
  return FromBytes(be);
}

// Relies on mag_[0] being non-zero. For 80 00 the lower byte gives 8 bits and the top byte another
// 8, so 16.
size_t BigInt::BitLen() const {
  if (mag_.empty()) return 0;
  size_t bits = (mag_.size() - 1) * 8;
  for (uint8_t top = mag_[0]; top != 0; top >>= 1) ++bits;
  return bits;
}

std::optional<uint64_t> BigInt::ToUint64() const {
  // With no leading zeros stored, more than 8 bytes means the value is at least 2^64. Zero has no
  // bytes and gives 0, not nullopt.
  if (mag_.size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t b : mag_) v = (v << 8) | b;
  return v;
}

std::string BigInt::ToDecimal() const {
  if (mag_.empty()) return "0";
  // Repeated division of the magnitude by 10^9, collecting the remainders.
  Bytes work = mag_;
  std::vector<uint32_t> chunks;
  while (!work.empty()) {
    uint64_t rem = 0;
    Bytes next;
    next.reserve(work.size());
    for (uint8_t b : work) {
      uint64_t cur = (rem << 8) | b;
      // `rem` is below 10^9, so `cur` is below 256 * 10^9 and the quotient fits in one byte.
      auto q = static_cast<uint8_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
      // Leading zero quotient bytes are left out, so `work` shrinks and is empty once the quotient
      // is zero. That ends the outer loop.
      if (!next.empty() || q != 0) next.push_back(q);
    }
    chunks.push_back(static_cast<uint32_t>(rem));
    work = std::move(next);
  }
  std::string out = std::to_string(chunks.back());
  // Chunks run from least to most significant, and those after the first need their zeros back:
  // 1000000000 gives chunks 0 and 1, printed as "1" and then "000000000".
  for (size_t i = chunks.size() - 1; i-- > 0;) {
    std::string part = std::to_string(chunks[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// --- Reader ---

Result<ByteView> Reader::ReadFull(size_t n) {
  // Comes before the end-of-input test, so an empty read succeeds even when nothing is left.
  if (n == 0) return ByteView{};
  size_t left = Remaining();
  if (left == 0) return Fail(ErrEOF());
  if (left < n) return Fail(ErrUnexpectedEOF());
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Status Reader::Skip(size_t n) {
  auto r = ReadFull(n);
  if (!r) return Fail(r.error());
  return {};
}

namespace {

uint64_t foldBigEndian(ByteView b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

Result<uint8_t> Reader::ReadU8() {
  auto b = ReadFull(1);
  if (!b) return Fail(b.error());
  return (*b)[0];
}

Result<uint16_t> Reader::ReadU16() {
  auto b = ReadFull(2);
  if (!b) return Fail(b.error());
  return static_cast<uint16_t>(foldBigEndian(*b));
}

Result<uint32_t> Reader::ReadU32() {
  auto b = ReadFull(4);
  if (!b) return Fail(b.error());
  return static_cast<uint32_t>(foldBigEndian(*b));
}

Result<uint64_t> Reader::ReadU64() {
  auto b = ReadFull(8);
  if (!b) return Fail(b.error());
  return foldBigEndian(*b);
}

Result<int32_t> Reader::ReadI32() {
  auto v = ReadU32();
  if (!v) return Fail(v.error());
  // Reinterprets the same 32 bits as two's complement: ff ff ff fe becomes -2.
  return static_cast<int32_t>(*v);
}

Result<int64_t> Reader::ReadI64() {
  auto v = ReadU64();
  if (!v) return Fail(v.error());
  return static_cast<int64_t>(*v);
}

Result<bool> Reader::ReadBool() {
  auto v = ReadU8();
  if (!v) return Fail(v.error());
  return *v != 0;
}

Result<ByteView> Reader::ReadStringView() {
  size_t start = pos_;
  auto len = ReadU32();
  if (!len) return Fail(len.error());
  // Compares against what is left instead of adding the length to pos_, so a huge length cannot
  // wrap around.
  if (Remaining() < *len) {
    // ReadU32 has already consumed four bytes; going back puts the reader at the length again.
    pos_ = start;
    return Fail(ErrTruncatedData());
  }
  ByteView out = data_.subspan(pos_, *len);
  pos_ += *len;
  return out;
}

Result<Bytes> Reader::ReadString() {
  auto v = ReadStringView();
  if (!v) return Fail(v.error());
  return Bytes(v->begin(), v->end());
}

Result<std::string> Reader::ReadText() {
  auto v = ReadStringView();
  if (!v) return Fail(v.error());
  return std::string(v->begin(), v->end());
}

Result<BigInt> Reader::ReadBigInt() {
  auto v = ReadStringView();
  if (!v) return Fail(v.error());
  BigInt value = BigInt::FromBytes(*v);
  // Measured after leading zeros are stripped, so 2048 bytes with the top bit set, plus the 0x00
  // in front, count as 16384 bits and pass.
  if (value.BitLen() > kMaxBigIntBits) return Fail(ErrBigIntTooLarge());
  return value;
}

Result<Reader> Reader::ReadSubReader() {
  auto v = ReadStringView();
  if (!v) return Fail(v.error());
  return Reader(*v);
}

// --- Writer ---

namespace {

// Fills from the last byte backwards, taking the low byte each time, so the N low bytes of `v`
// come out most significant first.
template <size_t N>
void putBigEndian(Bytes& buf, uint64_t v) {
  std::array<uint8_t, N> scratch;
  for (size_t i = N; i-- > 0;) {
    scratch[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  buf.insert(buf.end(), scratch.begin(), scratch.end());
}

}  // namespace

void Writer::WriteU8(uint8_t v) { buf_.push_back(v); }
void Writer::WriteU16(uint16_t v) { putBigEndian<2>(buf_, v); }
void Writer::WriteU32(uint32_t v) { putBigEndian<4>(buf_, v); }
void Writer::WriteU64(uint64_t v) { putBigEndian<8>(buf_, v); }

void Writer::WriteRaw(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }

void Writer::WriteRaw(std::string_view data) { buf_.insert(buf_.end(), data.begin(), data.end()); }

void Writer::WriteString(ByteView data) {
  WriteU32(static_cast<uint32_t>(data.size()));
  WriteRaw(data);
}

void Writer::WriteString(std::string_view data) {
  WriteU32(static_cast<uint32_t>(data.size()));
  WriteRaw(data);
}

void Writer::WriteMpint(ByteView magnitude) {
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  ByteView mag(first, magnitude.end());
  // Without the extra byte a reader that treats mpints as signed would see a negative number. 0x80
  // is written as 00 00 00 02 00 80; zero has no bytes and gets no pad.
  bool pad = !mag.empty() && (mag[0] & 0x80) != 0;
  WriteU32(static_cast<uint32_t>(mag.size() + (pad ? 1 : 0)));
  if (pad) WriteU8(0);
  WriteRaw(mag);
}

void Writer::WriteBigInt(const BigInt& v) { WriteMpint(v.Magnitude()); }

size_t Writer::BeginString() {
  // An offset, not a pointer, because later writes may reallocate buf_.
  size_t slot = buf_.size();
  WriteU32(0);
  return slot;
}

void Writer::EndString(size_t slot) {
  // The slot's own four bytes are not counted: with slot 0 and 11 bytes in the buffer, the length
  // is 7. Nested slots work if the inner one is ended first.
  auto len = static_cast<uint32_t>(buf_.size() - slot - 4);
  for (size_t i = 0; i < 4; ++i) buf_[slot + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
}

// --- Free functions ---

void EncodeData(Writer& w, ByteView data) { w.WriteString(data); }
void EncodeData(Writer& w, std::string_view data) { w.WriteString(data); }
Result<Bytes> DecodeData(Reader& r) { return r.ReadString(); }
void EncodeBigInt(Writer& w, const BigInt& v) { w.WriteBigInt(v); }
Result<BigInt> DecodeBigInt(Reader& r) { return r.ReadBigInt(); }

Result<uint64_t> ReadUint(Reader& r, size_t width) {
  // More than 8 bytes would shift the leading ones out of the 64-bit result.
  if (width == 0 || width > 8) return Fail("ReadUint: invalid width");
  auto b = r.ReadFull(width);
  if (!b) return Fail(b.error());
  return foldBigEndian(*b);
}


}  // namespace kovra::secsh

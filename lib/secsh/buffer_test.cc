/*
 * Checks the wire primitives against bytes written out by hand, so that a matching mistake in
 * Reader and Writer cannot hide in a round trip. Most tests encode, compare with the literal
 * bytes, then read the same bytes back. The failure cases compare errors by sentinel and also
 * check that the reader's position did not move. BigInt is tested at the edges of 64 bits and of
 * the nine-digit decimal chunks.
 */
#include "secsh/buffer.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovra::secsh {
namespace {

// Takes ints so that literals such as 0xff and 'a' can be listed without casts; each is cut to its
// low byte.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(BufferTest, StringsAndMpintsEncodeAsOnTheWire) {
  struct Case {
    const char* name;
    Bytes magnitude;
    Bytes wire;
  };
  const Case cases[] = {
      {"zero", {}, b({0, 0, 0, 0})},
      {"zero with leading zeros", b({0, 0}), b({0, 0, 0, 0})},
      {"127", b({0x7f}), b({0, 0, 0, 1, 0x7f})},
      {"128 gets a zero byte", b({0x80}), b({0, 0, 0, 2, 0, 0x80})},
      {"0x0100", b({0x01, 0x00}), b({0, 0, 0, 2, 1, 0})},
  };
  for (const auto& c : cases) {
    Writer w;
    EncodeBigInt(w, BigInt::FromBytes(c.magnitude));
    EXPECT_EQ(w.bytes(), c.wire) << c.name;
    Reader r(c.wire);
    auto v = DecodeBigInt(r);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(*v, BigInt::FromBytes(c.magnitude)) << c.name;
    EXPECT_TRUE(r.Empty());
  }

  Writer w;
  EncodeData(w, std::string_view());
  EXPECT_EQ(w.bytes(), b({0, 0, 0, 0}));
  Reader r(w.bytes());
  auto empty = DecodeData(r);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BufferTest, BigIntIsNeverNegative) {
  // 128 with and without the zero byte in front: both spellings must decode to the same positive
  // value.
  for (const Bytes& wire : {b({0, 0, 0, 2, 0, 0x80}), b({0, 0, 0, 1, 0x80})}) {
    Reader r(wire);
    auto v = DecodeBigInt(r);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ToUint64(), 128u);
  }
}

TEST(BufferTest, BigIntHelpers) {
  EXPECT_EQ(BigInt().ToDecimal(), "0");
  EXPECT_EQ(BigInt::FromUint64(65537).ToDecimal(), "65537");
  // Spans three decimal chunks: 18, 446744073 and 709551615.
  EXPECT_EQ(BigInt::FromUint64(std::numeric_limits<uint64_t>::max()).ToDecimal(),
            "18446744073709551615");
  // 2^64 = 18446744073709551616
  EXPECT_EQ(BigInt::FromBytes(b({1, 0, 0, 0, 0, 0, 0, 0, 0})).ToDecimal(), "18446744073709551616");
  // 2^64 needs nine bytes, one more than ToUint64 takes.
  EXPECT_EQ(BigInt::FromBytes(b({1, 0, 0, 0, 0, 0, 0, 0, 0})).ToUint64(), std::nullopt);
  // The lowest chunk is 0 here, so this fails if chunks are not padded to nine digits.
  EXPECT_EQ(BigInt::FromUint64(1000000000).ToDecimal(), "1000000000");
  // The zero in front is dropped, leaving 80 00: 8 + 8 bits.
  EXPECT_EQ(BigInt::FromBytes(b({0, 0x80, 0})).BitLen(), 16u);
  EXPECT_EQ(BigInt::FromUint64(1).BitLen(), 1u);
  EXPECT_EQ(BigInt().BitLen(), 0u);
}

TEST(BufferTest, EndOfInputFlavours) {
  struct Case {
    const char* name;
    Bytes input;
    const Error* want;
  };
  // The length decides the flavour: no bytes, fewer than four, or a full length with too little
  // behind it. The last case announces 0xffffffff bytes and supplies one.
  const Case cases[] = {
      {"nothing", {}, &ErrEOF()},
      {"cut length", b({0, 0, 0}), &ErrUnexpectedEOF()},
      {"short body", b({0, 0, 0, 5, 0x41, 0x42}), &ErrTruncatedData()},
      {"length only", b({0, 0, 0, 1}), &ErrTruncatedData()},
      {"huge length", b({0xff, 0xff, 0xff, 0xff, 1}), &ErrTruncatedData()},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto v = DecodeData(r);
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().Is(*c.want)) << c.name << ": " << v.error().Message();
    // A failed read does not move the reader.
    EXPECT_EQ(r.Offset(), 0u) << c.name;
  }
  EXPECT_EQ(ErrEOF().Message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF().Message(), "unexpected EOF");
  EXPECT_EQ(ErrTruncatedData().Message(), "truncated data");
  EXPECT_EQ(ErrTruncatedInput().Message(), "Truncated input");
}

TEST(BufferTest, FixedWidthIntegers) {
  Writer w;
  w.WriteU8(0xab);
  w.WriteU16(0x0102);
  w.WriteU32(0xdeadbeef);
  w.WriteU64(0x0102030405060708ull);
  w.WriteBool(true);
  EXPECT_EQ(w.bytes(), b({0xab, 1, 2, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 1}));

  Reader r(w.bytes());
  EXPECT_EQ(r.ReadU8().value(), 0xab);
  EXPECT_EQ(r.ReadU16().value(), 0x0102);
  EXPECT_EQ(r.ReadU32().value(), 0xdeadbeefu);
  EXPECT_EQ(r.ReadU64().value(), 0x0102030405060708ull);
  EXPECT_EQ(r.ReadBool().value(), true);
  // The reads above used all 16 bytes, so this one finds nothing and reports a clean end, not a
  // cut item.
  auto end = r.ReadU32();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF()));

  Bytes neg = b({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe});
  Reader nr(neg);
  EXPECT_EQ(nr.ReadI64().value(), -2);
  Reader ir(neg);
  // `ir` holds eight bytes. Widths 4 and 2 leave two, so the next read of 4 is cut short instead
  // of meeting a clean end.
  EXPECT_EQ(ReadUint(ir, 4).value(), 0xffffffffu);  // no sign extension
  EXPECT_EQ(ReadUint(ir, 2).value(), 0xffffu);
  auto cut = ReadUint(ir, 4);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrUnexpectedEOF()));
}

TEST(BufferTest, NestedStrings) {
  Writer w;
  // The outer length covers the inner string's 4 + 2 bytes and the single 7, which makes 7 in all.
  size_t slot = w.BeginString();
  w.WriteString(std::string_view("ab"));
  w.WriteU8(7);
  w.EndString(slot);
  EXPECT_EQ(w.bytes(), b({0, 0, 0, 7, 0, 0, 0, 2, 'a', 'b', 7}));

  Reader r(w.bytes());
  auto sub = r.ReadSubReader();
  ASSERT_TRUE(sub);
  // Taking the sub-reader moves the parent past the whole string, before the nested content is
  // read.
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(sub->ReadText().value(), "ab");
  EXPECT_EQ(sub->ReadU8().value(), 7);
  EXPECT_TRUE(sub->Empty());
}

}  // namespace
}  // namespace kovra::secsh

/*
 * Checks the encoding and decoding of SSH wire values through Marshal and Unmarshal. The records
 * used here describe themselves with a static SecshFields() tuple, and its order is the order of
 * the bytes. Tests compare Marshal's output with byte lists written by hand, then decode those or
 * other bytes and look at the fields. The later tests cover tag options, inputs that end too early
 * and types with no wire form. Each test builds its own values, so none depends on another having
 * run.
 */
#include "secsh/marshal.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra::secsh {
namespace {

// Takes ints so that hex numbers, decimals and character literals can stand in one list; the cast
// keeps the low 8 bits of each.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

struct Small {
  int8_t a = 0;
  std::string b;
  std::string c;
  static constexpr auto SecshFields() {
    return std::make_tuple(Field("A", &Small::a), Field("B", &Small::b), Field("C", &Small::c));
  }
};

// Takes three bytes on the wire: {0x0102, true} becomes 01 02 01. The equality operator is what
// lets the tests compare whole records and vectors of them.
struct Inner {
  uint16_t x = 0;
  bool flag = false;
  static constexpr auto SecshFields() {
    return std::make_tuple(Field("X", &Inner::x), Field("Flag", &Inner::flag));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

enum class Kind : uint8_t { kOne = 1, kTwo = 2 };

// The scalar defaults differ from the values EveryKindRoundTrips assigns, so a field that the
// decoder skipped would show up as a mismatch. A new field needs an entry in the tuple too, and
// one placed before UWord shifts the offsets that the test checks.
struct Everything {
  bool b = false;
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  WordInt word;
  WordUint uword;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  Kind kind = Kind::kOne;
  std::string text;
  Bytes bytes;
  std::vector<uint32_t> numbers;
  std::vector<std::string> texts;
  std::vector<Inner> inners;
  std::unique_ptr<BigInt> big;
  std::shared_ptr<Inner> ref;
  Inner inner;
  static constexpr auto SecshFields() {
    using E = Everything;
    return std::make_tuple(
        Field("B", &E::b), Field("I8", &E::i8), Field("U8", &E::u8), Field("I16", &E::i16),
        Field("U16", &E::u16), Field("I32", &E::i32), Field("U32", &E::u32), Field("Word", &E::word),
        Field("UWord", &E::uword), Field("I64", &E::i64), Field("U64", &E::u64),
        Field("Kind", &E::kind), Field("Text", &E::text), Field("Bytes", &E::bytes),
        Field("Numbers", &E::numbers), Field("Texts", &E::texts), Field("Inners", &E::inners),
        Field("Big", &E::big), Field("Ref", &E::ref), Field("Inner", &E::inner));
  }
};

TEST(MarshalTest, SpecimenRecord) {
  Small s{40, "a", "bc"};
  auto out = Marshal(s);
  ASSERT_TRUE(out);
  // 0x28 is 40 in one byte; each text follows as a 4-byte big-endian length and its characters, so
  // "bc" is 00 00 00 02 62 63.
  EXPECT_EQ(*out, b({0x28, 0, 0, 0, 1, 0x61, 0, 0, 0, 2, 0x62, 0x63}));

  Small back;
  ASSERT_TRUE(Unmarshal(*out, back));
  EXPECT_EQ(back.a, 40);
  EXPECT_EQ(back.b, "a");
  EXPECT_EQ(back.c, "bc");

  // A reference to a record encodes and decodes as the record.
  EXPECT_EQ(Marshal(&s).value(), *out);
  Small via_pointer;
  Small* target = &via_pointer;
  ASSERT_TRUE(Unmarshal(*out, target));
  EXPECT_EQ(via_pointer.c, "bc");

  // Trailing bytes are left alone.
  Bytes longer = *out;
  longer.push_back(0x99);
  Small again;
  ASSERT_TRUE(Unmarshal(longer, again));
  EXPECT_EQ(again.c, "bc");
}

TEST(MarshalTest, EveryKindRoundTrips) {
  Everything e;
  e.b = true;
  e.i8 = -5;
  e.u8 = 250;
  e.i16 = -300;
  e.u16 = 65000;
  e.i32 = -1;
  e.u32 = 0xfffffffe;
  e.word.value = -1;
  e.uword.value = 0x1'0000'0007;  // only the low 32 bits travel
  e.i64 = -1234567890123;
  e.u64 = 0xfedcba9876543210ull;
  e.kind = Kind::kTwo;
  e.text = "hello";
  e.bytes = b({1, 2, 3});
  e.numbers = {1, 0xffffffff};
  e.texts = {"x", "", "yz"};
  e.inners = {{7, true}, {8, false}};
  // 0x80 has its top bit set, and an SSH big integer is signed, so it needs a leading zero byte to
  // stay positive. This value would expose a mistake with the sign.
  e.big = std::make_unique<BigInt>(BigInt::FromUint64(0x80));
  e.ref = std::make_shared<Inner>(Inner{0x0102, true});
  e.inner = {0xaaaa, true};

  auto out = Marshal(e);
  ASSERT_TRUE(out);
  // Spot checks of the layout: machine words take 4 bytes each.
  Bytes head(out->begin(), out->begin() + 16);
  // Signed values travel as two's complement: -5 is fb and -300 is 65536 - 300 = 65236, or fe d4.
  // The sixteenth byte is already the first one of Word.
  EXPECT_EQ(head, b({1, 0xfb, 250, 0xfe, 0xd4, 0xfd, 0xe8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                     0xff, 0xfe, 0xff}));
  // Word starts at offset 15, after 1+1+1+2+2+4+4 bytes. It fills offsets 15 to 18 and UWord fills
  // 19 to 22.
  Bytes words(out->begin() + 15, out->begin() + 23);
  EXPECT_EQ(words, b({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 7}));

  Everything d;
  // Left null, the reference would read nothing, and the bytes 01 02 01 written for Ref would land
  // in Inner instead.
  d.ref = std::make_shared<Inner>();  // a present reference is decoded into
  ASSERT_TRUE(Unmarshal(*out, d));
  EXPECT_EQ(d.b, true);
  EXPECT_EQ(d.i8, -5);
  EXPECT_EQ(d.u8, 250);
  EXPECT_EQ(d.i16, -300);
  EXPECT_EQ(d.u16, 65000);
  EXPECT_EQ(d.i32, -1);  // a signed 32-bit field keeps its sign
  EXPECT_EQ(d.u32, 0xfffffffeu);
  EXPECT_EQ(d.word.value, 4294967295);  // a machine word does not
  EXPECT_EQ(d.uword.value, 7u);
  EXPECT_EQ(d.i64, -1234567890123);
  EXPECT_EQ(d.u64, 0xfedcba9876543210ull);
  EXPECT_EQ(d.kind, Kind::kTwo);
  EXPECT_EQ(d.text, "hello");
  EXPECT_EQ(d.bytes, b({1, 2, 3}));
  EXPECT_EQ(d.numbers, (std::vector<uint32_t>{1, 0xffffffff}));
  EXPECT_EQ(d.texts, (std::vector<std::string>{"x", "", "yz"}));
  EXPECT_EQ(d.inners, (std::vector<Inner>{{7, true}, {8, false}}));
  // Big was null before decoding, so the decoder creates the integer itself, unlike a reference to
  // a record.
  ASSERT_TRUE(d.big);
  EXPECT_EQ(d.big->ToUint64(), 0x80u);
  EXPECT_EQ(*d.ref, (Inner{0x0102, true}));
  EXPECT_EQ(d.inner, (Inner{0xaaaa, true}));

  // Any non-zero byte reads as true.
  Bytes b2 = *out;
  b2[0] = 0x7f;
  // Ref stays null here, so the later Inner field takes Ref's three bytes and three bytes are left
  // over. That does not disturb the check, since trailing bytes are allowed and only the first
  // field is looked at.
  Everything d2;
  ASSERT_TRUE(Unmarshal(b2, d2));
  EXPECT_TRUE(d2.b);
}

TEST(MarshalTest, PlainValuesAndAbsentReferences) {
  EXPECT_EQ(Marshal(std::string("ab")).value(), b({0, 0, 0, 2, 'a', 'b'}));
  // The prefix of a list counts elements, not bytes: 2 stands before four bytes of content.
  EXPECT_EQ(Marshal(std::vector<uint16_t>{1, 2}).value(), b({0, 0, 0, 2, 0, 1, 0, 2}));
  EXPECT_EQ(Marshal(BigInt::FromUint64(127)).value(), b({0, 0, 0, 1, 0x7f}));
  // A null big integer still writes a zero length, while a null reference to a record writes no
  // bytes at all.
  EXPECT_EQ(Marshal(std::unique_ptr<BigInt>()).value(), b({0, 0, 0, 0}));
  EXPECT_EQ(Marshal(std::shared_ptr<Inner>()).value(), Bytes());

  // An absent reference to a record reads nothing.
  struct WithRef {
    std::unique_ptr<Inner> r;
    uint8_t tail = 0;
    static constexpr auto SecshFields() {
      return std::make_tuple(Field("R", &WithRef::r), Field("Tail", &WithRef::tail));
    }
  } w;
  // The only input byte goes to the tail. Had the decoder created an Inner, it would have needed
  // three bytes and failed.
  ASSERT_TRUE(Unmarshal(b({9}), w));
  EXPECT_EQ(w.tail, 9);
}

// The third argument of Field is a comma-separated option list; the spaces and the unknown "x"
// check that neither gets in the way. The fourth argument is a condition text, which is passed to
// the caller's Condition.
struct Options {
  uint8_t a = 0;
  uint8_t skipped = 0;
  uint32_t maybe = 0;
  std::string written_only;
  uint8_t when_big = 0;
  uint8_t optional_tail = 0;
  static constexpr auto SecshFields() {
    using O = Options;
    return std::make_tuple(Field("A", &O::a), Field("Skipped", &O::skipped, "ignore"),
                           Field("Maybe", &O::maybe, " omitempty "),
                           Field("WrittenOnly", &O::written_only, "ignoreUnmarshall"),
                           Field("WhenBig", &O::when_big, "", "big"),
                           Field("OptionalTail", &O::optional_tail, "x, optionalUnmarshall"));
  }
};

TEST(MarshalTest, FieldOptions) {
  Options o;
  o.a = 1;
  o.skipped = 2;
  o.maybe = 0;
  o.written_only = "w";
  o.when_big = 5;
  o.optional_tail = 6;

  auto plain = Marshal(o);
  ASSERT_TRUE(plain);
  // Skipped is left out by its tag and Maybe because it is zero. WhenBig is written, as plain
  // Marshal has no condition to ask.
  EXPECT_EQ(*plain, b({1, 0, 0, 0, 1, 'w', 5, 6}));

  // A condition decides about fields with a condition text only.
  int asked = 0;
  // Returning false drops the field, so the 5 of WhenBig is missing from the output below. The
  // record arrives type-erased, and As gives null for any type but the real one.
  Condition no_big = [&](const RecordRef& rec, std::string_view cond) {
    ++asked;
    EXPECT_NE(rec.As<Options>(), nullptr);
    EXPECT_EQ(rec.As<Inner>(), nullptr);
    return cond != "big";
  };
  auto cond = MarshalWithCondition(o, no_big);
  ASSERT_TRUE(cond);
  EXPECT_EQ(*cond, b({1, 0, 0, 0, 1, 'w', 6}));
  EXPECT_EQ(asked, 1);

  o.maybe = 3;
  auto with_maybe = Marshal(o);
  ASSERT_TRUE(with_maybe);
  EXPECT_EQ(*with_maybe, b({1, 0, 0, 0, 3, 0, 0, 0, 1, 'w', 5, 6}));

  // Decoding: "ignore" and "ignoreUnmarshall" keep their values; omitempty
  // has no effect, so the 4-byte field is read.
  Options d;
  d.skipped = 42;
  d.written_only = "keep";
  // The input holds A, the four bytes of Maybe, WhenBig and OptionalTail. Marshal would also write
  // WrittenOnly, so its output for this record is not what Unmarshal expects.
  ASSERT_TRUE(Unmarshal(b({1, 0, 0, 0, 3, 5, 6}), d));
  EXPECT_EQ(d.a, 1);
  EXPECT_EQ(d.skipped, 42);
  EXPECT_EQ(d.maybe, 3u);
  EXPECT_EQ(d.written_only, "keep");
  EXPECT_EQ(d.when_big, 5);
  EXPECT_EQ(d.optional_tail, 6);

  // An input that ends just before an optional last field decodes; the field
  // keeps its value.
  Options t;
  t.optional_tail = 77;
  ASSERT_TRUE(Unmarshal(b({1, 0, 0, 0, 3, 5}), t));
  EXPECT_EQ(t.optional_tail, 77);

  // A field that is not optional fails on the same clean end.
  Options u;
  // The input stops after Maybe, just where WhenBig should begin.
  auto st = Unmarshal(b({1, 0, 0, 0, 3}), u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEOF()));
}

TEST(MarshalTest, OptionalFieldCutInsideStillFails) {
  struct Tail {
    uint8_t a = 0;
    uint32_t b = 0;
    static constexpr auto SecshFields() {
      return std::make_tuple(Field("A", &Tail::a), Field("B", &Tail::b, "optionalUnmarshall"));
    }
  } t;
  // Two of the four bytes of B are present. The option forgives only an input that ends before the
  // field's first byte.
  auto st = Unmarshal(b({1, 0, 0}), t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUnexpectedEOF()));
}

// Items match whole and by exact case after the spaces around them are dropped. An empty name
// matches nothing, not even the empty item in "a,,b".
TEST(MarshalTest, HasTagValue) {
  EXPECT_TRUE(HasTagValue("ignore", "ignore"));
  EXPECT_TRUE(HasTagValue("a, ignore ,b", "ignore"));
  EXPECT_FALSE(HasTagValue("Ignore", "ignore"));
  EXPECT_FALSE(HasTagValue("ignored", "ignore"));
  EXPECT_FALSE(HasTagValue("", "ignore"));
  EXPECT_FALSE(HasTagValue("a,,b", ""));
}

TEST(MarshalTest, DecodeFailures) {
  struct Case {
    const char* name;
    Bytes input;
    const Error* want;
  };
  // A length is compared with the size of the whole input, not with what remains: 3 in a 6-byte
  // input passes that check and fails only when the text runs out. An end between two fields gives
  // ErrEOF, an end inside one gives ErrUnexpectedEOF.
  const Case cases[] = {
      // The 10-byte input announces a 10-byte text: refused before reading it.
      {"length equal to input", b({5, 0, 0, 0, 10, 'a', 'b', 'c', 'd', 'e'}), &ErrTruncatedInput()},
      {"huge length", b({5, 0xff, 0xff, 0xff, 0xff, 0}), &ErrTruncatedInput()},
      {"text cut", b({5, 0, 0, 0, 3, 'a'}), &ErrUnexpectedEOF()},
      {"length cut", b({5, 0, 0}), &ErrUnexpectedEOF()},
      {"nothing", {}, &ErrEOF()},
      {"second text missing", b({5, 0, 0, 0, 1, 'a'}), &ErrEOF()},
  };
  for (const auto& c : cases) {
    Small s;
    auto st = Unmarshal(c.input, s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
  }

  // Counts of lists and lengths of big integers are bounded the same way.
  std::vector<uint32_t> list;
  auto st = Unmarshal(b({0, 0, 0, 9, 0, 0, 0, 1}), list);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrTruncatedInput()));
  // A count of 2 is below the input size of 8, so reading starts. The input ends cleanly after the
  // first element, yet inside a list that counts as unexpected.
  auto cut = Unmarshal(b({0, 0, 0, 2, 0, 0, 0, 1}), list);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrUnexpectedEOF()));
  BigInt big;
  auto bst = Unmarshal(b({0, 0, 0, 5, 1}), big);
  ASSERT_FALSE(bst);
  EXPECT_TRUE(bst.error().Is(ErrTruncatedInput()));
}

// A supported field comes first so that the test can see how far decoding got before the double
// stopped it.
struct Unsupported {
  uint8_t a = 0;
  double d = 0;
  static constexpr auto SecshFields() {
    return std::make_tuple(Field("A", &Unsupported::a), Field("D", &Unsupported::d));
  }
};

TEST(MarshalTest, UnsupportedKinds) {
  auto enc = Marshal(Unsupported{});
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Message(), "Marshal: value float64 not implemented yet");
  Unsupported u;
  // Nine bytes would be enough for one byte and an 8-byte double, so the failure comes from the
  // type and not from a short input.
  auto dec = Unmarshal(b({1, 2, 3, 4, 5, 6, 7, 8, 9}), u);
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().Message(), "Unmarshal: value float64 not implemented yet");
  EXPECT_EQ(u.a, 1);  // fields before the failure stay filled

  EXPECT_EQ(Marshal(std::map<int, int>{}).error().Message(), "Marshal: value map not implemented yet");
  EXPECT_EQ(Marshal(1.5f).error().Message(), "Marshal: value float32 not implemented yet");
  void* untyped = nullptr;
  EXPECT_EQ(Marshal(untyped).error().Message(), "Marshal: value unsafe.pointer not implemented yet");
  // The two input bytes would fill the array; it is refused for its kind alone.
  std::array<uint8_t, 2> arr{};
  EXPECT_EQ(Unmarshal(b({1, 2}), arr).error().Message(),
            "Unmarshal: value array not implemented yet");
}

}  // namespace
}  // namespace kovra::secsh

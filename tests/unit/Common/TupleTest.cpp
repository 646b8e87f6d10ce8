#include "Common/Tuple/Tuple.h"

#include <Poco/UTF8String.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElementIterator.h"
#include "Common/Tuple/TupleValidation.h"
#include "Common/Utils/TextUtils.h"
#include "TupleOrderReference.h"
#include "TupleTestSupport.h"
#include "VersionTestSupport.h"

namespace {

using TupleTest::Bytes;
using TupleTest::BytesOf;
using TupleTest::Hex;
using TupleTest::MakeTupleOf;

static_assert(std::is_nothrow_move_constructible_v<Tuple>);
static_assert(std::is_nothrow_move_assignable_v<Tuple>);

TupleElement U8(uint8_t value) { return TupleElement(value); }
// A String of a literal's bytes without its NUL; the literal outlives the view.
TupleElement Str(const char* text) { return TupleElement(text, std::strlen(text)); }

// ---- Building ---------------------------------------------------------------

TEST(TupleTest, AppendWritesTheFixedFormAndAppendCompactTheAdaptiveForm) {
  const std::vector<TupleElement> elements = {U8(2), Str("ab"), TupleElement(uint64_t{7})};
  const Tuple fixed = MakeTupleOf(elements);
  const Tuple compact = MakeTupleOf(elements, true);
  EXPECT_EQ(Hex(BytesOf(fixed)), "02 02 01 02 00 61 62 00 04 07 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(BytesOf(compact)), "02 02 0D 02 61 62 00 04 07 00 00 00 00 00 00 00");
  ASSERT_EQ(fixed.Size(), 3u);
  ASSERT_EQ(compact.Size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fixed.Get(i).ToString(), compact.Get(i).ToString());
  }
  EXPECT_EQ(ConstTuple::Compare(fixed, compact, true), 0);
  EXPECT_EQ(ConstTuple::Compare(fixed, compact, false), 0);
}

TEST(TupleTest, NestedTupleInBothForms) {
  const Tuple inner = MakeTupleOf({U8(2)});
  EXPECT_EQ(Hex(BytesOf(MakeTupleOf({U8(1), TupleElement(inner)}))), "02 01 07 02 00 02 02");
  EXPECT_EQ(Hex(BytesOf(MakeTupleOf({U8(1), TupleElement(inner)}, true))), "02 01 0F 02 02 02");
  const Tuple outer = MakeTupleOf({U8(1), TupleElement(inner)});
  const ConstTuple nested(outer.Get(1));
  ASSERT_EQ(nested.Size(), 1u);
  EXPECT_EQ(nested.Get(0).ScalarAsUint64(), 2u);
  EXPECT_EQ(outer.ToString(), "(1, (2))");
}

TEST(TupleTest, BuildingConstructorsAndOperators) {
  const Tuple a = MakeTupleOf({U8(1), U8(2)});
  const Tuple b = MakeTupleOf({Str("x")});
  EXPECT_EQ(BytesOf(Tuple(a, b)), BytesOf(a) + BytesOf(b));
  EXPECT_EQ(BytesOf(a + b), BytesOf(a) + BytesOf(b));
  EXPECT_EQ(Hex(BytesOf(a + Str("x"))), "02 01 02 02 01 01 00 78 00");
  EXPECT_EQ(Hex(BytesOf(ConcatCompact(a, Str("x")))), "02 01 02 02 0D 01 78 00");
  EXPECT_EQ(Hex(BytesOf(Tuple(a, Str("x"), true))), "02 01 02 02 0D 01 78 00");
  EXPECT_EQ(Hex(BytesOf(MakeTuple("ab"))), "01 02 00 61 62 00");
  EXPECT_EQ(Hex(BytesOf(ConstTuple() + TupleElement::Max())), "0B");
  // Building views of a tuple from the tuple itself is safe.
  Tuple self = MakeTupleOf({U8(1), U8(2)});
  self = self.SubTuple(1);
  EXPECT_EQ(Hex(BytesOf(self)), "02 02");
}

// Short keys keep their element sizes from the first pass, longer ones size
// each element again; both give the bytes that appending gives.
TEST(TupleTest, BuildTupleEncodesWhatAppendingEncodes) {
  const Tuple nested = Tuple().Append(TupleElement(uint32_t{7})).Append(TupleElement("in"));
  const std::vector<std::vector<TupleElement>> cases = {
      {},
      {TupleElement(uint64_t{1})},
      {TupleElement("key"), TupleElement(uint8_t{2}), TupleElement::Min(), TupleElement(nested)},
      std::vector<TupleElement>(8, TupleElement("eight")),
      std::vector<TupleElement>(11, TupleElement(uint32_t{0xABCD})),
  };
  for (const std::vector<TupleElement>& elements : cases) {
    Tuple appended;
    for (const TupleElement& element : elements) {
      appended.Append(element);
    }
    // An initializer list cannot be built from a vector: the cases run
    // through a tuple built one way and checked against the other.
    Tuple built;
    switch (elements.size()) {
      case 0:
        built = BuildTuple({});
        break;
      case 1:
        built = BuildTuple({elements[0]});
        break;
      case 4:
        built = BuildTuple({elements[0], elements[1], elements[2], elements[3]});
        break;
      case 8:
        built = BuildTuple({elements[0], elements[1], elements[2], elements[3], elements[4], elements[5],
                            elements[6], elements[7]});
        break;
      default:
        built = BuildTuple({elements[0], elements[1], elements[2], elements[3], elements[4], elements[5],
                            elements[6], elements[7], elements[8], elements[9], elements[10]});
    }
    ASSERT_EQ(std::string(built.Data(), built.DataSize()), std::string(appended.Data(), appended.DataSize()))
        << elements.size() << " elements";
    EXPECT_EQ(built.Size(), elements.size());
  }
}

TEST(TupleTest, BuildTupleIntoReusesALargerTuple) {
  Tuple tuple = BuildTuple({TupleElement(std::string(100, 'x')), TupleElement(uint64_t{5})});
  BuildTupleInto(tuple, {TupleElement("a"), TupleElement(uint32_t{3})});
  const Tuple expected = Tuple().Append(TupleElement("a")).Append(TupleElement(uint32_t{3}));
  EXPECT_EQ(std::string(tuple.Data(), tuple.DataSize()), std::string(expected.Data(), expected.DataSize()));
  EXPECT_EQ(tuple.Size(), 2u);
  EXPECT_EQ(tuple.Get(0).TextAsString(), expected.Get(0).TextAsString());
}

TEST(TupleTest, EmptyTuple) {
  const Tuple empty;
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.DataSize(), 0u);
  EXPECT_EQ(empty.ToString(), "()");
  EXPECT_TRUE(empty.IsValid());
  EXPECT_EQ(ConstTuple::Compare(empty, ConstTuple(), true), 0);
  EXPECT_EQ(ConstTuple::Compare(empty, MakeTupleOf({TupleElement::Min()}), true), -1);
  EXPECT_EQ(ConstTuple::Compare(MakeTupleOf({TupleElement::Min()}), empty, true), 1);
  ExpectWrapped<std::out_of_range>([&] { empty.Get(0); }, "elementIndex too big",
                                   {"0", "elementCount:", "0", "hexRepr:", ""});
  EXPECT_EQ(empty.SubTuple(0).DataSize(), 0u);
  ExpectWrapped<std::out_of_range>([&] { empty.SubTuple(1); }, "ConstTuple::Subtuple 'pos' param out of range",
                                   {"1", "0"});
  TupleElementIterator iterator(empty);
  EXPECT_FALSE(iterator.IsValid());
  ExpectWrapped<std::out_of_range>([&] { iterator.Get(); }, "TupleElementIterator past last element on key: ()", {});
}

TEST(TupleTest, AppendThatCannotBeSizedLeavesTheTupleUnchanged) {
  Tuple tuple = MakeTupleOf({U8(1)});
  const std::string big(70000, '\x02');
  ExpectWrapped<InvalidArgumentException>([&] { tuple.Append(TupleElement(ConstTuple(big.data(), big.size()))); },
                                          "Trying to create fixed-size tuple with too large sub-tuple element",
                                          {"70000"});
  EXPECT_EQ(Hex(BytesOf(tuple)), "02 01");
  ExpectWrapped<InvalidArgumentException>([&] { tuple.Set(3, TupleElement(ConstTuple(big.data(), big.size()))); },
                                          "Trying to create fixed-size tuple with too large sub-tuple element",
                                          {"70000"});
  EXPECT_EQ(Hex(BytesOf(tuple)), "02 01");
  tuple.AppendCompact(TupleElement(ConstTuple(big.data(), big.size())));
  EXPECT_EQ(tuple.Size(), 2u);
  EXPECT_EQ(tuple.DataSize(), 2u + 5 + 70000);
}

// ---- Editing ------------------------------------------------------------------

TEST(TupleTest, SetBeyondTheEndFillsWithEmpty) {
  Tuple tuple = MakeTupleOf({Str("x")});
  tuple.Set(3, U8(9));
  EXPECT_EQ(tuple.ToString(), "(\"x\", __empty__, __empty__, 9)");
  EXPECT_EQ(Hex(BytesOf(tuple)), "01 01 00 78 00 0C 0C 02 09");
  tuple.Set(4, U8(5));  // right at the end: no filler
  EXPECT_EQ(tuple.Size(), 5u);
  Tuple compact;
  compact.SetCompact(1, Str("y"));
  EXPECT_EQ(Hex(BytesOf(compact)), "0C 0D 01 79 00");
}

TEST(TupleTest, SetReplacesInPlaceOrMovesTheFollowingElements) {
  Tuple tuple = MakeTupleOf({U8(1), Str("abc"), U8(3)});
  tuple.Set(0, U8(7));  // same size, in place
  EXPECT_EQ(tuple.ToString(), "(7, \"abc\", 3)");
  tuple.Set(1, Str("a"));  // shorter
  EXPECT_EQ(tuple.ToString(), "(7, \"a\", 3)");
  EXPECT_EQ(Hex(BytesOf(tuple)), "02 07 01 01 00 61 00 02 03");
  tuple.Set(0, TupleElement(uint64_t{0x1122}));  // longer
  EXPECT_EQ(tuple.ToString(), "(4386, \"a\", 3)");
  EXPECT_EQ(Hex(BytesOf(tuple)), "04 22 11 00 00 00 00 00 00 01 01 00 61 00 02 03");
  tuple.SetCompact(1, Str("bb"));
  EXPECT_EQ(Hex(BytesOf(tuple)), "04 22 11 00 00 00 00 00 00 0D 02 62 62 00 02 03");
  EXPECT_EQ(tuple.Size(), 3u);
}

TEST(TupleTest, ResizeElementsCutsOrLengthens) {
  Tuple tuple = MakeTupleOf({U8(1), U8(2), U8(3)});
  tuple.ResizeElements(3);
  EXPECT_EQ(tuple.ToString(), "(1, 2, 3)");
  tuple.ResizeElements(1);
  EXPECT_EQ(tuple.ToString(), "(1)");
  tuple.ResizeElements(3);
  EXPECT_EQ(tuple.ToString(), "(1, __empty__, __empty__)");
  EXPECT_EQ(Hex(BytesOf(tuple)), "02 01 0C 0C");
  tuple.ResizeElements(0);
  EXPECT_EQ(tuple.DataSize(), 0u);
  EXPECT_EQ(tuple.ToString(), "()");
}

TEST(TupleTest, ReserveKeepsTheViewAndSetSizeStaysInsideTheBuffer) {
  Tuple tuple = MakeTupleOf({U8(1), U8(2)});
  tuple.Reserve(100);
  EXPECT_EQ(tuple.GetBuffer().Size(), 100u);
  EXPECT_EQ(tuple.Data(), tuple.GetBuffer().Data());
  EXPECT_EQ(tuple.ToString(), "(1, 2)");
  tuple.SetSize(2);
  EXPECT_EQ(tuple.ToString(), "(1)");
  ExpectWrapped<std::out_of_range>([&] { tuple.SetSize(101); }, "Tuple size exceeds its buffer", {"101", "100"});
  // A caller that fills the buffer directly then views it.
  Tuple filled;
  const std::string bytes = Bytes("02 05 0B");
  filled.GetBuffer().Copy(MemRange(bytes.data(), bytes.size()));
  filled.ViewWholeBuffer();
  EXPECT_EQ(filled.ToString(), "(5, __max__)");
}

TEST(TupleTest, MoveTakesTheBufferAndKeepsTheSourceViewSize) {
  Tuple source = MakeTupleOf({U8(1), U8(2), U8(3)});
  source.SetSize(4);  // the buffer stays 6 bytes
  const char* bytes = source.Data();
  Tuple target = MakeTupleOf({Str("old")});
  target = std::move(source);
  EXPECT_EQ(target.Data(), bytes);
  EXPECT_EQ(target.DataSize(), 4u);
  EXPECT_EQ(target.GetBuffer().Size(), 6u);
  EXPECT_EQ(target.ToString(), "(1, 2)");
  EXPECT_EQ(source.DataSize(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.Data(), nullptr);
  EXPECT_EQ(source.GetBuffer().Size(), 0u);
  EXPECT_EQ(source.Size(), 0u);

  Tuple constructed(std::move(target));
  EXPECT_EQ(constructed.Data(), bytes);
  EXPECT_EQ(constructed.ToString(), "(1, 2)");
  EXPECT_EQ(target.DataSize(), 0u);  // NOLINT(bugprone-use-after-move)

  Tuple& alias = constructed;
  constructed = std::move(alias);
  EXPECT_EQ(constructed.ToString(), "(1, 2)");
}

TEST(TupleTest, CopyOwnsItsOwnBytesOfExactlyTheViewSize) {
  Tuple original = MakeTupleOf({U8(1), U8(2)});
  original.SetSize(2);
  Tuple copy(original);
  EXPECT_NE(copy.Data(), original.Data());
  EXPECT_EQ(copy.GetBuffer().Size(), 2u);
  original.Set(0, U8(9));
  EXPECT_EQ(copy.ToString(), "(1)");
  Tuple assigned;
  assigned = copy;
  EXPECT_EQ(assigned.ToString(), "(1)");
  std::pair<Tuple, Tuple> pair{ConstTuple(copy), ConstTuple(original)};
  EXPECT_EQ(pair.first.ToString(), "(1)");
  EXPECT_EQ(pair.second.ToString(), "(9)");
}

// ---- Access -------------------------------------------------------------------

TEST(TupleTest, GetAndSubTuplesOfATuple) {
  const Tuple tuple = MakeTupleOf({U8(1), Str("a"), U8(3), U8(4)});
  EXPECT_EQ(tuple.Size(), 4u);
  EXPECT_EQ(tuple.Get(1).TextAsString(), "a");
  EXPECT_EQ(tuple.Get(3).ScalarAsUint64(), 4u);
  EXPECT_EQ(tuple.SubTuple(1).ToString(), "(\"a\", 3, 4)");
  EXPECT_EQ(tuple.SubTuple(4).ToString(), "()");
  EXPECT_EQ(tuple.SubTuple(4).Data(), tuple.Data() + tuple.DataSize());
  EXPECT_EQ(tuple.SubTuple(1, 2).ToString(), "(\"a\", 3)");
  EXPECT_EQ(tuple.SubTuple(1, 0).DataSize(), 0u);
  EXPECT_EQ(tuple.SubTuple(0, 4).DataSize(), tuple.DataSize());
  ExpectWrapped<std::out_of_range>([&] { tuple.Get(4); }, "elementIndex too big",
                                   {"4", "elementCount:", "4", "hexRepr:", "0201010100610002030204"});
  ExpectWrapped<std::out_of_range>([&] { tuple.SubTuple(5); }, "ConstTuple::Subtuple 'pos' param out of range",
                                   {"5", "4"});
  ExpectWrapped<std::out_of_range>([&] { tuple.SubTuple(3, 2); }, "ConstTuple::Subtuple param out of range",
                                   {"3", "2", "4"});
  ExpectWrapped<std::out_of_range>([&] { tuple.SubTuple(~uint64_t{0}, 2); },
                                   "ConstTuple::Subtuple param out of range", {"18446744073709551615", "2", "4"});
}

TEST(TupleTest, UndefinedTagCountsOnceAndEndsEveryWalk) {
  const std::string bytes = Bytes("02 01 C8 02 02");
  const ConstTuple tuple(bytes);
  EXPECT_EQ(tuple.Size(), 2u);
  EXPECT_EQ(tuple.Get(1).GetType(), TupleElementType::Invalid);
  ExpectWrapped<std::out_of_range>([&] { tuple.Get(2); }, "elementIndex too big",
                                   {"2", "elementCount:", "2", "hexRepr:", "0201C80202"});
  EXPECT_EQ(tuple.ToString(), "(1, __invalid__)");
  EXPECT_FALSE(tuple.IsValid());
  TupleElementIterator iterator(tuple);
  iterator.Next();
  EXPECT_EQ(iterator.Get().GetType(), TupleElementType::Invalid);
  iterator.Next();
  EXPECT_FALSE(iterator.IsValid());
}

// Bytes of a damaged store reach the decoders: an element whose length runs
// past its tuple is refused, by its index and in the text form, before any of
// it is read. The first two are a stored value and a stored user key whose
// length field a flipped byte made 19976 and 8966; they crashed the text form.
TEST(TupleTest, AnElementRunningPastItsTupleIsRefusedNotRead) {
  struct Case {
    const char* name;
    const char* hex;
    uint64_t bad;  // the index of the element that runs past the end
    const char* offset;
  };
  const Case cases[] = {
      {"value length flipped", "01 08 4E 76 61 6C 75 65 35 33 30 00", 0, "0"},
      {"user key length flipped", "02 32 01 06 23 6F 77 6E 33 32 30 00", 1, "2"},
      {"length field cut off", "02 05 01", 1, "2"},
      {"measured text without a NUL", "0D 00 41 42", 0, "0"},
      {"nested tuple of 2^31 bytes", "10 00 00 00 80 02 01", 0, "0"},
      {"version cut short", "02 01 05 01 02", 1, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy on the heap, so that the bytes behind it are not
    // part of the tuple.
    const std::string hex = Bytes(c.hex);
    const std::vector<char> bytes(hex.begin(), hex.end());
    const ConstTuple tuple(bytes.data(), bytes.size());
    const std::vector<std::string> extras = {"offset:", c.offset, "hexRepr:", ToHexUpper(hex)};
    EXPECT_FALSE(tuple.IsValid());
    EXPECT_EQ(tuple.Size(), c.bad + 1) << "the element still counts and ends the walk";
    for (uint64_t i = 0; i < c.bad; ++i) {
      EXPECT_NE(tuple.Get(i).GetType(), TupleElementType::Invalid);
    }
    ExpectWrapped<InvalidArgumentException>([&] { tuple.Get(c.bad); },
                                            "Malformed tuple: an element runs past its end", extras);
    ExpectWrapped<InvalidArgumentException>([&] { tuple.ToString(); },
                                            "Malformed tuple: an element runs past its end", extras);
    TupleElementIterator iterator(tuple);
    for (uint64_t i = 0; i < c.bad; ++i) {
      iterator.Next();
    }
    ExpectWrapped<InvalidArgumentException>([&] { iterator.Get(); }, "Malformed tuple: an element runs past its end",
                                            extras);
    iterator.Next();
    EXPECT_FALSE(iterator.IsValid());
  }
}

// The damaged user key as a stored data key holds it: the nested tuple fits,
// its text does not, and the text form of the whole key refuses it.
TEST(TupleTest, ANestedElementRunningPastItsNestedTupleIsRefused) {
  const std::string hex = Bytes("02 01 07 0C 00 02 32 01 06 23 6F 77 6E 33 32 30 00 02 07");
  const std::vector<char> bytes(hex.begin(), hex.end());
  const ConstTuple key(bytes.data(), bytes.size());
  EXPECT_FALSE(key.IsValid());
  EXPECT_EQ(key.Size(), 3u);
  const ConstTuple nested(key.Get(1));
  EXPECT_EQ(nested.DataSize(), 12u);
  EXPECT_EQ(nested.Get(0).GetUInt8(), 50u);
  const std::vector<std::string> extras = {"offset:", "2", "hexRepr:", "02320106236F776E33323000"};
  ExpectWrapped<InvalidArgumentException>([&] { nested.Get(1); }, "Malformed tuple: an element runs past its end",
                                          extras);
  ExpectWrapped<InvalidArgumentException>([&] { key.ToString(); }, "Malformed tuple: an element runs past its end",
                                          extras);
}

// A damaged top-level text key as a store compares it: its text has no NUL
// inside the key, and the bytes behind the key's end would make its text
// "abcd", equal to the other key's. The order stays inside the key: from the
// damaged text on, the bytes left order the two.
TEST(TupleTest, TheOrderOfADamagedTextKeyReadsNothingPastItsEnd) {
  const std::string memory = Bytes("01 03 00 61 62 63 64 00");
  const MemRange damaged(memory.data(), 6);
  const std::string sound = Bytes("01 04 00 61 62 63 64 00");
  const MemRange other(sound.data(), sound.size());
  EXPECT_FALSE(ConstTuple(damaged).IsValid());
  ASSERT_TRUE(ConstTuple(other).IsValid());
  for (bool caseSensitive : {true, false}) {
    SCOPED_TRACE(caseSensitive);
    EXPECT_EQ(ConstTuple::Compare(damaged, other, caseSensitive), -1);
    EXPECT_EQ(ConstTuple::Compare(other, damaged, caseSensitive), 1);
    EXPECT_EQ(ConstTuple::Compare(damaged, damaged, caseSensitive), 0);
  }
  // Sound elements before the damaged one still order as elements: "A"
  // and "a" are alike ignoring case, so the bytes behind them decide.
  const std::string prefixed = Bytes("01 01 00 41 00 01 03 00 61 62 63 64 00");
  const MemRange damagedSecond(prefixed.data(), 11);
  const std::string lower = Bytes("01 01 00 61 00 01 02 00 61 62 00");
  const MemRange soundLower(lower.data(), lower.size());
  EXPECT_EQ(ConstTuple::Compare(damagedSecond, soundLower, true), -1);
  EXPECT_EQ(TupleIComparator().Compare(damagedSecond, soundLower), 1);
  EXPECT_EQ(TupleIComparator().Compare(soundLower, damagedSecond), -1);
}

TEST(TupleTest, ViewsOfStringsBuffersAndElements) {
  const std::string bytes = Bytes("02 01 02 02");
  EXPECT_EQ(ConstTuple(bytes).Size(), 2u);
  EXPECT_EQ(ConstTuple(MemRange(bytes.data(), 2)).Size(), 1u);
  const Tuple owner{ConstTuple(bytes)};
  EXPECT_EQ(ConstTuple(owner.GetBuffer()).ToString(), "(1, 2)");
  EXPECT_EQ(ConstTuple(U8(1)).DataSize(), 0u);  // not a nested tuple
  std::ostringstream stream;
  stream << MakeTupleOf({U8(1), Str("a")});
  EXPECT_EQ(stream.str(), "(1, \"a\")");
}

TEST(TupleTest, IteratorWalksEveryElementInOrder) {
  const Tuple tuple = MakeTupleOf(
      {U8(1), Str("two"), TupleElement(Version(3, 4)), TupleElement::Any(), TupleElement(uint32_t{5})}, true);
  std::vector<std::string> texts;
  for (TupleElementIterator it(tuple); it.IsValid(); it.Next()) {
    texts.push_back(it.Get().ToString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "\"two\"", "3:4", "__any__", "5"}));

  const Tuple pair = MakeTupleOf({U8(1), U8(2)});
  TupleElementIterator past(pair);
  past.Next();
  past.Next();
  past.Next();  // stays at the end
  EXPECT_FALSE(past.IsValid());
  ExpectWrapped<std::out_of_range>([&] { past.Get(); }, "TupleElementIterator past last element on key: (1, 2)", {});
}

// ---- Order ---------------------------------------------------------------------

struct OrderCase {
  std::string name;
  std::vector<TupleElement> a;
  std::vector<TupleElement> b;
  int caseSensitive;    // expected sign of Compare(a, b, true)
  int caseInsensitive;  // expected sign of Compare(a, b, false)
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

int SignOf(int value) { return (value > 0) - (value < 0); }

std::vector<OrderCase> OrderCases() {
  static const char kAWithNul[] = {'a', '\0', 'b'};
  static const Tuple kOneTwo = MakeTupleOf({U8(1), U8(2)});
  static const Tuple kOneTwoThree = MakeTupleOf({U8(1), U8(2), U8(3)});
  static const Tuple kUpper = MakeTupleOf({Str("ABC")});
  static const Tuple kLower = MakeTupleOf({Str("abc")});
  static const std::string kAb = "ab";
  static const std::string kAbc = "abc";
  static const std::string kAbd = "abd";
  boost::uuids::uuid low{};
  boost::uuids::uuid high{};
  low.data[0] = 0x01;
  high.data[0] = 0x80;
  return {
      {"EmptyEqualsEmpty", {}, {}, 0, 0},
      {"EmptyFirst", {}, {TupleElement::Min()}, -1, -1},
      {"PrefixFirst", {U8(1), U8(2)}, {U8(1), U8(2), U8(3)}, -1, -1},
      {"LaterElementDecides", {U8(1), U8(3)}, {U8(1), U8(2), U8(3)}, 1, 1},
      {"AnyMatchesOneElementOnly", {TupleElement::Any()}, {U8(5), U8(6)}, -1, -1},
      {"AnyMatchesEachPosition", {TupleElement::Any(), U8(6)}, {Str("x"), U8(6)}, 0, 0},
      {"AnyEqualsMin", {TupleElement::Any()}, {TupleElement::Min()}, 0, 0},
      {"AnyEqualsMax", {TupleElement::Max()}, {TupleElement::Any()}, 0, 0},
      {"IntegerWidthsCompareByValue", {U8(5), TupleElement(uint32_t{5})}, {TupleElement(uint64_t{5}), U8(5)}, 0, 0},
      {"UInt32AfterUInt8", {TupleElement(uint32_t{256})}, {U8(255)}, 1, 1},
      {"UInt64IsUnsigned", {TupleElement(uint64_t{1} << 63)}, {TupleElement(uint64_t{1})}, 1, 1},
      {"MinBeforeEmpty", {TupleElement::Min()}, {TupleElement::Empty()}, -1, -1},
      {"EmptyBeforeIntegers", {TupleElement::Empty()}, {U8(0)}, -1, -1},
      {"MaxAfterVersion", {TupleElement::Max()}, {TupleElement(Version(0xFFFF, 1))}, 1, 1},
      {"StringAfterUuid", {Str("")}, {TupleElement(high)}, 1, 1},
      {"StringBeforeNestedTuple", {Str("zzz")}, {TupleElement(ConstTuple())}, -1, -1},
      {"NestedTupleBeforeMemRange", {TupleElement(kOneTwo)}, {TupleElement(MemRange())}, -1, -1},
      {"MemRangeBeforeVersion", {TupleElement(MemRange(kAbc.data(), 3))}, {TupleElement(Version())}, -1, -1},
      {"UuidBytesUnsigned", {TupleElement(high)}, {TupleElement(low)}, 1, 1},
      {"CaseDiffersOnlyWhenSensitive", {Str("ABC")}, {Str("abc")}, -1, 0},
      {"UpperBBeforeLowerA", {Str("B")}, {Str("a")}, -1, 1},
      {"UmlautCaseFolds", {Str("\xC3\x84")}, {Str("\xC3\xA4")}, -1, 0},
      // Byte-wise 0xFF is above 'a'; as UTF-8 it is no character and orders first.
      {"StringBytesUnsignedButInvalidUtf8First", {Str("\xFF")}, {Str("a")}, 1, -1},
      {"ShorterTextFirst", {Str("ab")}, {Str("abc")}, -1, -1},
      {"TextStopsAtFirstNul", {TupleElement(kAWithNul, 3)}, {Str("a")}, 0, 0},
      {"CTextEqualsStringObject", {TupleElement("H")}, {Str("H")}, 0, 0},
      {"NestedPrefixFirst", {TupleElement(kOneTwo)}, {TupleElement(kOneTwoThree)}, -1, -1},
      {"NestedCaseFollowsTheFlag", {TupleElement(kUpper)}, {TupleElement(kLower)}, -1, 0},
      {"MemRangeShorterFirst",
       {TupleElement(MemRange(kAb.data(), 2))},
       {TupleElement(MemRange(kAbc.data(), 3))},
       -1,
       -1},
      {"MemRangeBytesDecide",
       {TupleElement(MemRange(kAbd.data(), 3))},
       {TupleElement(MemRange(kAbc.data(), 3))},
       1,
       1},
      {"MemRangeEqual", {TupleElement(MemRange(kAbc.data(), 3))}, {TupleElement(MemRange(kAbc.data(), 3))}, 0, 0},
      {"VersionNodeFirst", {TupleElement(Version(1, 100))}, {TupleElement(Version(2, 1))}, -1, -1},
      {"MixedTypesAfterEqualPrefix", {Str("k"), U8(1)}, {Str("k"), Str("a")}, -1, -1},
  };
}

class TupleOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TupleOrderTest, ComparesInBothDirectionsAndBothForms) {
  const OrderCase& c = GetParam();
  for (bool compactA : {false, true}) {
    for (bool compactB : {false, true}) {
      const Tuple a = MakeTupleOf(c.a, compactA);
      const Tuple b = MakeTupleOf(c.b, compactB);
      EXPECT_EQ(SignOf(ConstTuple::Compare(a, b, true)), c.caseSensitive);
      EXPECT_EQ(SignOf(ConstTuple::Compare(b, a, true)), -c.caseSensitive);
      EXPECT_EQ(SignOf(ConstTuple::Compare(a, b, false)), c.caseInsensitive);
      EXPECT_EQ(SignOf(ConstTuple::Compare(b, a, false)), -c.caseInsensitive);
      EXPECT_EQ(SignOf(TupleComparator().Compare(a.GetRange(), b.GetRange())), c.caseSensitive);
      EXPECT_EQ(SignOf(TupleIComparator().Compare(a.GetRange(), b.GetRange())), c.caseInsensitive);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, TupleOrderTest, ::testing::ValuesIn(OrderCases()),
                         [](const auto& info) { return info.param.name; });

// The case-insensitive order compares text in place and hands what is not
// well-formed UTF-8 to the full Unicode comparison; every pair of these
// texts must order exactly as the full comparison orders them.
TEST(TupleOrderTest, CaseInsensitiveTextOrderMatchesTheFullUnicodeComparison) {
  const std::vector<std::string> texts = {
      "",
      "a",
      "A",
      "b",
      "B",
      "ab",
      "aB",
      "AB",
      "abc",
      "abd",
      "ABD",
      "z",
      "Z",
      "[",
      "_",
      "`",
      "@",
      "{",
      "~",
      "0",
      "9",
      " ",  // around the letters
      "\xC3\x84",
      "\xC3\xA4",
      "a\xC3\x84",
      "A\xC3\xA4"
      "b",
      "\xC3\xA4z",  // A/a umlaut
      "\xE2\x84\xAA",
      "k",
      "K",
      "ak",
      "a\xE2\x84\xAA",  // KELVIN SIGN folds to 'k'
      "\xC4\xB0",
      "i",
      "I",  // dotted capital I
      "\x7F",
      "\xFF",
      "a\xFF",
      "a\x80",
      "\xC3",  // DEL and invalid UTF-8
      "caf\xC3\xA9",
      "CAF\xC3\x89",
      "cafe",
      "CAFEs",
  };
  for (const std::string& textA : texts) {
    for (const std::string& textB : texts) {
      const Tuple a = MakeTupleOf({Str(textA.c_str())});
      const Tuple b = MakeTupleOf({Str(textB.c_str())});
      EXPECT_EQ(SignOf(TupleIComparator().Compare(a.GetRange(), b.GetRange())),
                SignOf(Poco::UTF8::icompare(textA, textB)))
          << '"' << textA << "\" vs \"" << textB << '"';
    }
  }
}

TEST(TupleOrderTest, RawInvalidElementOrdersFirst) {
  const std::string invalid = Bytes("00");
  const std::string min = Bytes("0A");
  EXPECT_EQ(ConstTuple::Compare(ConstTuple(invalid), ConstTuple(min), true), -1);
  EXPECT_EQ(ConstTuple::Compare(ConstTuple(invalid), ConstTuple(invalid), true), 0);
}

TEST(TupleOrderTest, AnySuffixInAKeyIsRefused) {
  const Tuple key = MakeTupleOf({U8(1), TupleElement::AnySuffix()});
  const Tuple other = MakeTupleOf({U8(1), TupleElement::Any()});
  ExpectWrapped<InvalidArgumentException>([&] { ConstTuple::Compare(key, other, true); }, "Invalid key element type",
                                          {"255"});
  ExpectWrapped<InvalidArgumentException>([&] { TupleIComparator().Compare(other.GetRange(), key.GetRange()); },
                                          "Invalid key element type", {"255"});
  // The walk stops at the first difference, before it reaches the suffix.
  const Tuple smaller = MakeTupleOf({U8(0), TupleElement::AnySuffix()});
  EXPECT_EQ(ConstTuple::Compare(smaller, key, true), -1);
}

TEST(TupleOrderTest, ComparatorNames) {
  EXPECT_EQ(TupleComparator().GetName(), "TupleComparator");
  EXPECT_EQ(TupleIComparator().GetName(), "TupleIComparator");
  const KeyComparator& comparator = TupleIComparator();
  const Tuple a = MakeTupleOf({Str("abc")});
  const Tuple b = MakeTupleOf({Str("ABC")});
  EXPECT_EQ(comparator.Compare(a.GetRange(), b.GetRange()), 0);
}

// The comparison starts at the first element that holds a differing byte and
// decides a string that differs inside its text from that byte alone. These
// tests hold it to the plain walk: every element compared by
// TupleElementProto::Compare, nested tuples by the same walk.

int ElementWise(const std::string& a, const std::string& b, bool caseSensitive) {
  return tuple_order_reference::ElementWiseOrder(a.data(), a.size(), b.data(), b.size(), caseSensitive);
}

// Elements that share leading bytes in many ways: equal tags with values
// that differ late, texts that differ in case, at a NUL or in length, integer
// widths that compare equal, markers that match everything.
std::vector<TupleElement> ElementPool() {
  static const char kNulB[] = {'a', '\0', 'b'};
  static const char kNulC[] = {'a', '\0', 'c'};
  static const std::string kRangeAb = "ab";
  static const std::string kRangeAc = "ac";
  static const Tuple kKey1 = MakeTupleOf({U8(6), Str("file-000000000001")});
  static const Tuple kKey2 = MakeTupleOf({U8(6), Str("file-000000000002")});
  static const Tuple kKey10 = MakeTupleOf({U8(6), Str("file-000000000010")});
  static const Tuple kKeyUpper = MakeTupleOf({U8(6), Str("FILE-000000000001")});
  static const Tuple kKeyLonger = MakeTupleOf({U8(6), Str("file-000000000001"), U8(1)});
  static const Tuple kNested = MakeTupleOf({TupleElement(kKey1), TupleElement(Version(1, 2))});
  static const Tuple kNestedLater = MakeTupleOf({TupleElement(kKey1), TupleElement(Version(2, 1))});
  static const Tuple kEmptyTuple;
  static const Tuple kKeyWithNul = MakeTupleOf({U8(6), TupleElement(kNulB, 3), U8(1)});
  static const Tuple kKeyWithNulLonger = MakeTupleOf({U8(6), TupleElement(kNulC, 3), U8(1), U8(2)});
  static const std::string kRangeA = "a";
  static const std::string kRangeAbc = "abc";
  boost::uuids::uuid uuid{};
  uuid.data[15] = 0x42;
  boost::uuids::uuid uuidMiddle = uuid;
  uuidMiddle.data[7] = 0x01;
  return {
      U8(1),
      U8(2),
      U8(255),
      TupleElement(uint32_t{1}),
      TupleElement(uint32_t{0x10000}),
      TupleElement(uint64_t{1}),
      TupleElement(uint64_t{1} << 40),
      TupleElement(Version(1, 5)),
      TupleElement(Version(1, 6)),
      TupleElement(Version(2, 1)),
      TupleElement(Version(1, 0x105)),
      Str("file-000000000001"),
      Str("file-000000000002"),
      Str("File-000000000001"),
      Str("file-0000000000010"),
      Str(""),
      Str("ab"),
      Str("abc"),
      Str("a\xC3\xA4"),
      Str("a\xC3\x84"),
      Str("\xFF"),
      TupleElement(kNulB, 3),
      TupleElement(kNulC, 3),
      TupleElement(uuid),
      TupleElement(uuidMiddle),
      TupleElement(MemRange(kRangeAb.data(), 2)),
      TupleElement(MemRange(kRangeAc.data(), 2)),
      TupleElement(MemRange(kRangeA.data(), 1)),
      TupleElement(MemRange(kRangeAbc.data(), 3)),
      TupleElement(kKey1),
      TupleElement(kKey2),
      TupleElement(kKey10),
      TupleElement(kKeyUpper),
      TupleElement(kKeyLonger),
      TupleElement(kNested),
      TupleElement(kNestedLater),
      TupleElement(kEmptyTuple),
      TupleElement(kKeyWithNul),
      TupleElement(kKeyWithNulLonger),
      TupleElement::Any(),
      TupleElement::Min(),
      TupleElement::Max(),
      TupleElement::Empty(),
  };
}

class ShortcutOrderTest : public ::testing::TestWithParam<KeyStackVersion> {};

// In both id layouts: the Version element is 8 or 12 bytes and its bytes
// order differently.
TEST_P(ShortcutOrderTest, OrdersAsTheElementWiseWalk) {
  ScopedKeyStackVersion layout(GetParam());
  const std::vector<TupleElement> pool = ElementPool();
  std::mt19937 random(15);
  // Half the keys start with one of three small numbers, as record keys do,
  // so that many pairs share a prefix.
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) {
    std::vector<TupleElement> elements;
    const size_t count = random() % 5;
    for (size_t n = 0; n < count; ++n) {
      const size_t range = n == 0 && random() % 2 == 0 ? 3 : pool.size();
      elements.push_back(pool[random() % range]);
    }
    keys.push_back(BytesOf(MakeTupleOf(elements, random() % 2 == 0)));
  }
  for (const TupleElement& element : pool) {
    keys.push_back(BytesOf(MakeTupleOf({element})));
  }
  // The pool's nested keys are built once, in the layout of the first run:
  // in the other one their versions run past the key, which the reference
  // walk reads beyond and the comparison does not (a damaged key's test is
  // TheOrderOfADamagedTextKeyReadsNothingPastItsEnd).
  std::erase_if(keys, [](const std::string& key) { return !ConstTuple(key).IsValid(); });
  const TupleComparator sensitive;
  const TupleIComparator insensitive;
  int mismatches = 0;
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const MemRange rangeA(a.data(), a.size());
      const MemRange rangeB(b.data(), b.size());
      const int expectSensitive = ElementWise(a, b, true);
      const int expectInsensitive = ElementWise(a, b, false);
      if (SignOf(sensitive.Compare(rangeA, rangeB)) != expectSensitive ||
          SignOf(insensitive.Compare(rangeA, rangeB)) != expectInsensitive) {
        ADD_FAILURE() << Hex(a) << " vs " << Hex(b) << ": expected " << expectSensitive << " / "
                      << expectInsensitive;
        if (++mismatches == 10) {
          return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShortcutOrderTest, ::testing::Values(KeyStackUnknown, KeyStackV3),
                         [](const auto& info) { return info.param == KeyStackV3 ? "Wide" : "Narrow"; });

// Long texts alike up to a NUL at any position, differing at or after it,
// both as counted texts and nested in a key: a NUL the walk misses lets a
// byte behind it decide.
TEST(TupleOrderTest, TextsWithANulAnywhereOrderAsTheElementWiseWalk) {
  constexpr size_t kLength = 24;
  for (size_t nul = 0; nul < kLength; ++nul) {
    for (size_t differs = nul; differs < kLength; ++differs) {
      std::string textA(kLength, 'm');
      textA[nul] = '\0';
      std::string textB = textA;
      textB[differs] = differs == nul ? 'a' : 'z';
      for (bool nested : {false, true}) {
        Tuple a = MakeTupleOf({U8(1), TupleElement(textA.data(), textA.size())});
        Tuple b = MakeTupleOf({U8(1), TupleElement(textB.data(), textB.size())});
        if (nested) {
          a = MakeTupleOf({U8(2), TupleElement(a), U8(7)});
          b = MakeTupleOf({U8(2), TupleElement(b), U8(3)});
        }
        const std::string bytesA = BytesOf(a);
        const std::string bytesB = BytesOf(b);
        EXPECT_EQ(SignOf(ConstTuple::Compare(a, b, true)), ElementWise(bytesA, bytesB, true))
            << "NUL at " << nul << ", differing at " << differs << (nested ? ", nested" : "");
        EXPECT_EQ(SignOf(ConstTuple::Compare(b, a, true)), ElementWise(bytesB, bytesA, true));
      }
    }
  }
}

// Texts of every length up to 40 bytes that differ at every position, once
// by a larger and once by a smaller byte: the shared bytes are measured in
// blocks and words, whose edges must not shift the first difference.
TEST(TupleOrderTest, TextsDifferingAtAnyByteOrderByThatByte) {
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t differs = 0; differs < length; ++differs) {
      for (char replacement : {'a', 'z'}) {
        const std::string textA(length, 'm');
        std::string textB = textA;
        textB[differs] = replacement;
        const Tuple a = MakeTupleOf({U8(1), TupleElement(MakeTupleOf({Str(textA.c_str())})), U8(9)});
        const Tuple b = MakeTupleOf({U8(1), TupleElement(MakeTupleOf({Str(textB.c_str())})), U8(0)});
        const int expected = replacement == 'a' ? 1 : -1;
        EXPECT_EQ(SignOf(ConstTuple::Compare(a, b, true)), expected) << length << " bytes, differing at " << differs;
        EXPECT_EQ(SignOf(ConstTuple::Compare(b, a, true)), -expected);
      }
    }
  }
}

// Raw keys whose shared bytes hold what the walk must see for itself.
struct RawOrderCase {
  std::string name;
  std::string a;  // hex
  std::string b;  // hex
};

void PrintTo(const RawOrderCase& c, std::ostream* os) { *os << c.name; }

class RawOrderTest : public ::testing::TestWithParam<RawOrderCase> {};

// The sign of the comparison, or 2 when it throws.
template <typename Compare>
int Outcome(const Compare& compare) {
  try {
    return SignOf(compare());
  } catch (const std::exception&) {
    return 2;
  }
}

TEST_P(RawOrderTest, ShortcutOrdersAsTheElementWiseWalk) {
  const std::string a = Bytes(GetParam().a);
  const std::string b = Bytes(GetParam().b);
  for (bool caseSensitive : {true, false}) {
    for (const auto& order : {std::pair(&a, &b), std::pair(&b, &a)}) {
      // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
      // capture a structured binding.
      const std::string* x = order.first;
      const std::string* y = order.second;
      EXPECT_EQ(Outcome([&] { return ConstTuple::Compare(ConstTuple(*x), ConstTuple(*y), caseSensitive); }),
                Outcome([&] { return ElementWise(*x, *y, caseSensitive); }))
          << Hex(*x) << " vs " << Hex(*y) << (caseSensitive ? " (case-sensitive)" : " (ignoring case)");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RawOrderTest,
    ::testing::ValuesIn(std::vector<RawOrderCase>{
        // A string whose NUL is missing: its text runs on into the next element.
        {"UnterminatedTextReadsOnIntoTheDifference", "01 0200 61 62 63 00 02 05", "01 0200 61 62 64 00 02 05"},
        // ... and decides against the order of the element behind it (256 > 255).
        {"UnterminatedTextReadsOnIntoTheNextElement", "01 0200 61 62 63 03 0001 0000",
         "01 0200 61 62 63 03 FF00 0000"},
        {"UnterminatedTextEndsAtANulAfterIt", "01 0200 61 62 63 00 02 07", "01 0200 61 62 63 00 02 05"},
        // A stored length 0 means "up to the NUL".
        {"MeasuredTextDiffersInside", "01 0000 61 62 00", "01 0000 61 63 00"},
        {"MeasuredTextAgainstCountedText", "01 0000 61 62 00", "01 0200 61 62 00"},
        {"TextEndsAtAnEmbeddedNul", "01 0300 61 00 62 00 02 01", "01 0300 61 00 63 00 02 00"},
        {"LengthFieldsDiffer", "01 0200 61 62 00", "01 0300 61 62 63 00"},
        {"UndefinedTagInTheSharedBytes", "02 01 14 02 05", "02 01 14 02 06"},
        {"InvalidTagInTheSharedBytes", "02 01 00 02 05", "02 01 00 02 06"},
        {"AnySuffixInTheSharedBytes", "02 01 FF 02 05", "02 01 FF 02 06"},
        {"NestedTupleDiffersInsideItsText", "07 0500 01 0100 61 00 02 01", "07 0500 01 0100 62 00 02 00"},
        {"NestedTuplesAlikeThenALaterElementDecides", "07 0400 02 01 02 02 02 05", "07 0400 02 01 02 02 02 03"},
        {"NestedUnterminatedTextReadsOnPastTheNestedTuple", "07 0600 01 0200 61 62 63 03 0001 0000",
         "07 0600 01 0200 61 62 63 03 FF00 0000"},
        {"NestedTuplesOfBothForms", "07 0400 02 01 02 02", "0F 04 02 01 02 02"},
        {"OnlyTheLastByteDiffers", "02 01 04 0100000000000000", "02 01 04 0100000000000001"},
        {"ProperPrefix", "02 01 02 02", "02 01 02 02 02 03"},
        {"SameBytes", "02 01 07 0500 01 0100 61 00", "02 01 07 0500 01 0100 61 00"},
        {"LeadingSmallNumbersDiffer", "02 01 07 0500 01 0100 61 00", "02 FF 05 0100000000000000"},
        {"LeadingSmallNumberAgainstItsTagAlone", "02 01 02 05", "02"},
        // Numbers and versions are little-endian: a lower first differing
        // byte may still be the larger value.
        {"IntegersOrderByValueNotByTheirFirstDifferingByte", "04 0100000000000000", "04 0000000000000001"},
        {"SmallIntegersOrderByValue", "03 01000000", "03 00000001"},
        {"VersionsOrderByNodeBeforeCounter", "05 010000000000 0100", "05 000000000000 0200"},
        {"VersionsOfOneNodeOrderByCounter", "05 000100000000 0100", "05 ff0000000000 0100"},
        // Texts of different lengths order by their bytes up to the shorter one's NUL.
        {"ShorterTextThatIsAPrefixOrdersFirst", "01 0200 61 62 00 02 09", "01 0300 61 62 63 00 02 01"},
        {"LongerTextWithASmallerByteOrdersFirst", "01 0300 61 61 63 00", "01 0200 61 62 00"},
        {"EmptyTextAgainstAText", "01 0000 00 02 09", "01 0100 61 00 02 01"},
        {"TextsAlikeUpToAnEmbeddedNul", "01 0300 61 00 62 00 02 05", "01 0200 61 00 00 02 01"},
        // Nested tuples whose length fields differ are walked on inside.
        {"NestedTextsOfDifferentLengths", "07 0600 01 0200 61 62 00 02 09", "07 0700 01 0300 61 62 63 00 02 01"},
        {"NestedTupleThatEndsFirstOrdersFirst", "07 0200 02 01 02 05", "07 0400 02 01 02 02 02 03"},
        {"NestedTuplesAlikeAndEmpty", "07 0000 02 05", "07 0000 02 06"},
        {"TuplesNestedTwiceDifferInside", "0F 06 0F 04 02 01 02 05", "0F 06 0F 04 02 01 02 07"},
        // Byte ranges order by their common bytes, then by length.
        {"ByteRangeThatIsAPrefixOrdersFirst", "08 0200 61 62", "08 0300 61 62 63"},
        {"ByteRangesDifferInTheirCommonBytes", "08 0200 61 63", "08 0300 61 62 63"},
        {"ByteRangesOfOneLengthDiffer", "11 02 61 63 02 01", "11 02 61 62 02 09"},
        {"UuidsDifferInTheMiddle", "06 00000000000000010000000000000000", "06 00000000000000000000000000000001"},
        {"ElementRunsPastItsNestedTuple", "0F 03 01 0200 61 62 00", "0F 03 01 0200 61 63 00"},
        // Ignoring case, texts that differ inside a two-byte letter (é, ê)
        // order by the letters, not by what follows them.
        {"TextsDifferInsideALetter", "01 0300 C3 A9 7A 00", "01 0300 C3 AA 61 00"},
        {"TextsAlikeButForCaseLeaveTheOrderToTheNextElement", "01 0300 61 62 63 00 02 01",
         "01 0300 41 42 43 00 02 02"},
    }),
    [](const auto& info) { return info.param.name; });

// ---- Validation -------------------------------------------------------------------

struct ValidityCase {
  std::string name;
  std::string bytes;  // hex
  bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os) { *os << c.name; }

class TupleValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(TupleValidityTest, ChecksEveryElementAndStaysInsideTheBytes) {
  // An exact-size heap copy, so a read past the end is caught by the sanitizers.
  const std::string hex = Bytes(GetParam().bytes);
  std::vector<char> bytes(hex.begin(), hex.end());
  EXPECT_EQ(ConstTuple(bytes.data(), bytes.size()).IsValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TupleValidityTest,
    ::testing::Values(ValidityCase{"Empty", "", true}, ValidityCase{"EveryMarker", "09 0A 0B 0C FF", true},
                      ValidityCase{"AnySuffixAccepted", "02 01 FF", true},
                      ValidityCase{"Integers", "02 01 03 01 00 00 00 04 01 00 00 00 00 00 00 00", true},
                      ValidityCase{"NarrowVersion", "05 01 00 00 00 00 00 02 00", true},
                      ValidityCase{"VersionCutShort", "05 01 00 00 00 00 00 02", false},
                      ValidityCase{"Uuid", "06 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", true},
                      ValidityCase{"UuidCutShort", "06 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E", false},
                      ValidityCase{"StringsAllForms", "01 01 00 61 00 0D 01 61 00 0E 01 00 00 00 61 00", true},
                      ValidityCase{"EmptyStringsAllForms", "01 00 00 00 0D 00 00 0E 00 00 00 00 00", true},
                      ValidityCase{"StringTerminatorNotNul", "01 01 00 61 62", false},
                      ValidityCase{"CompactStringTerminatorNotNul", "0D 01 61 62", false},
                      ValidityCase{"StoredLengthZeroBeforeText", "01 00 00 61 00", false},
                      ValidityCase{"StoredLengthZeroAtTheEnd", "01 00 00", false},
                      ValidityCase{"StringCutShort", "01 05 00 61 62 00", false},
                      ValidityCase{"StringLengthFieldCutShort", "01 05", false},
                      ValidityCase{"String32LengthFieldCutShort", "0E 01 00 00", false},
                      ValidityCase{"HugeString32Length", "0E FA FF FF FF 00", false},
                      ValidityCase{"IntegerCutShort", "03 07 00 00", false},
                      ValidityCase{"UInt8CutShort", "02", false},
                      ValidityCase{"MemRanges", "08 02 00 AA BB 11 01 CC 12 00 00 00 00", true},
                      ValidityCase{"MemRangeCutShort", "11 03 AA BB", false},
                      ValidityCase{"NestedTuples", "07 02 00 02 01 0F 00 10 03 00 00 00 0F 01 0A", true},
                      ValidityCase{"NestedTupleCutShort", "07 05 00 02 02", false},
                      ValidityCase{"NestedElementCutShort", "0F 02 03 01", false},
                      ValidityCase{"NestedUndefinedTag", "0F 02 13 00", false},
                      ValidityCase{"NestedBadTerminator", "0F 04 0D 01 61 62", false},
                      ValidityCase{"TagZero", "02 01 00", false}, ValidityCase{"Tag19", "13", false},
                      ValidityCase{"Tag200", "02 01 C8 02 02", false}, ValidityCase{"Tag254", "FE", false}),
    [](const auto& info) { return info.param.name; });

std::string ManyUInt8(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n; ++i) {
    bytes += Bytes("02 00");
  }
  return bytes;
}

TEST(TupleValidityTest, AtMostFourHundredElementsInAll) {
  EXPECT_TRUE(ConstTuple(ManyUInt8(400)).IsValid());
  EXPECT_FALSE(ConstTuple(ManyUInt8(401)).IsValid());
  // A nested tuple counts itself and each of its elements.
  for (size_t inner : {398u, 399u}) {
    const std::string nested = ManyUInt8(inner);
    const Tuple tuple = MakeTupleOf({U8(1), TupleElement(ConstTuple(nested))});
    EXPECT_EQ(tuple.IsValid(), 1 + 1 + inner <= 400) << inner;
  }
}

TEST(TupleValidityTest, DeepNestingCountsEveryLevel) {
  // Each level is one element: 399 nested tuples around one integer are 400
  // elements, one more level is too many. The compact form switches from
  // 8- to 16-bit length fields on the way out, and every level must end
  // exactly where its enclosing one says.
  for (const auto& [levels, valid] : {std::pair{399, true}, std::pair{400, false}}) {
    Tuple tuple = MakeTupleOf({U8(1)}, true);
    for (int level = 0; level < levels; ++level) {
      tuple = MakeTupleOf({TupleElement(tuple)}, true);
    }
    const std::string bytes = BytesOf(tuple);
    EXPECT_EQ(ConstTuple(bytes).IsValid(), valid) << levels;
    // One more element at the top level breaks the count as well.
    if (valid) {
      std::string longer = bytes;
      longer.push_back('\x0A');
      EXPECT_FALSE(ConstTuple(longer).IsValid());
    }
  }
  // A nested tuple whose elements run past its own end, though not past the
  // enclosing tuple's: invalid.
  EXPECT_FALSE(ConstTuple(Bytes("0F 01 02 01 0A")).IsValid());
  EXPECT_TRUE(ConstTuple(Bytes("0F 02 02 01 0A")).IsValid());
}

// The same checks for a value of any length: no limit on the elements,
// 400 levels of nesting at most, and every malformed form still refused.
TEST(TupleValidityTest, WellFormedHasNoElementLimitButKeepsTheOtherChecks) {
  EXPECT_TRUE(ConstTuple(ManyUInt8(401)).IsWellFormed());
  EXPECT_TRUE(ConstTuple(ManyUInt8(20000)).IsWellFormed());
  const Tuple list = MakeTupleOf({TupleElement(ConstTuple(ManyUInt8(5000)))});
  EXPECT_FALSE(list.IsValid());
  EXPECT_TRUE(list.IsWellFormed());
  for (const auto& [levels, formed] : {std::pair{400, true}, std::pair{401, false}}) {
    Tuple tuple = MakeTupleOf({U8(1)}, true);
    for (int level = 0; level < levels; ++level) {
      tuple = MakeTupleOf({TupleElement(tuple)}, true);
    }
    EXPECT_EQ(ConstTuple(BytesOf(tuple)).IsWellFormed(), formed) << levels;
  }
  EXPECT_FALSE(ConstTuple(Bytes("0F 01 02 01 0A")).IsWellFormed());
  EXPECT_FALSE(ConstTuple(ManyUInt8(500) + Bytes("02")).IsWellFormed()) << "cut short";
  EXPECT_FALSE(ConstTuple(ManyUInt8(500) + Bytes("01 01 00 41 42")).IsWellFormed()) << "no NUL";
  EXPECT_FALSE(ConstTuple(ManyUInt8(500) + Bytes("00")).IsWellFormed()) << "not an element";
}

TEST(TupleValidityTest, VersionWidthFollowsTheLayout) {
  const std::string narrow = Bytes("05 01 00 00 00 00 00 02 00");
  const std::string wide = Bytes("05 01 00 00 00 00 00 00 00 02 00 00 00");
  EXPECT_TRUE(ConstTuple(narrow).IsValid());
  EXPECT_FALSE(ConstTuple(wide).IsValid());
  ScopedKeyStackVersion layout(KeyStackV3);
  EXPECT_FALSE(ConstTuple(narrow).IsValid());
  EXPECT_TRUE(ConstTuple(wide).IsValid());
}

TEST(TupleValidityTest, EveryTruncationOfAValidTupleIsRejected) {
  const Tuple inner = MakeTupleOf({Str("in"), U8(1)}, true);
  const Tuple tuple = MakeTupleOf(
      {U8(1), Str("text"), TupleElement(uint32_t{9}), TupleElement(inner), TupleElement(Version(1, 2)), Str("")});
  ASSERT_TRUE(tuple.IsValid());
  const std::string bytes = BytesOf(tuple);
  // Cuts that fall on an element boundary leave a shorter valid tuple.
  std::vector<size_t> boundaries;
  for (size_t offset = 0, i = 0; i <= tuple.Size(); ++i) {
    boundaries.push_back(offset);
    if (i < tuple.Size()) {
      offset += tuple.Get(i).GetSerializedSize();
    }
  }
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    const std::vector<char> prefix(bytes.begin(), bytes.begin() + cut);
    const bool onBoundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(ConstTuple(prefix.data(), prefix.size()).IsValid(), onBoundary) << cut;
  }
}

// The validity rules spelled out once more, element by element through the
// element helpers, as the reference for the table-driven walk of IsValid;
// where the tuple's own elements start goes to `starts` when given.
bool ValidByElementHelpers(const char* data, uint64_t size, uint64_t* elements,
                           std::vector<const char*>* starts = nullptr) {
  const uint8_t* position = reinterpret_cast<const uint8_t*>(data);
  uint64_t left = size;
  while (left > 0) {
    const TupleElementProto* element = TupleElementProto::At(position);
    const uint64_t header = element->HeaderSize();
    if (header == 0 || header > left || !element->IsLengthConsistent(left)) {
      return false;
    }
    const uint64_t encoded = TupleElement::EncodedSize(element);
    if (encoded == 0 || encoded > left) {
      return false;
    }
    const uint8_t tag = element->Tag();
    const bool isString = tag == 1 || tag == 13 || tag == 14;
    if (isString && position[encoded - 1] != 0) {
      return false;
    }
    if (++*elements > 400) {
      return false;
    }
    if (starts != nullptr) {
      starts->push_back(reinterpret_cast<const char*>(position));
    }
    if (tag == 7 || tag == 15 || tag == 16) {
      const MemRange payload = element->GetPayload();
      if (!ValidByElementHelpers(payload.Data(), payload.Size(), elements)) {
        return false;
      }
    }
    position += encoded;
    left -= encoded;
  }
  return true;
}

TEST(TupleValidityTest, AgreesWithTheElementHelpersOnDamagedTuples) {
  // Valid tuples of every element kind in both forms, nested two deep, then
  // damaged: bytes overwritten (often with a tag or a small length), cut,
  // or grown. Each damaged copy is exactly its size on the heap.
  const Tuple deepest = MakeTupleOf({Str(""), TupleElement(MemRange("xy", 2)), U8(3)}, true);
  const Tuple nested = MakeTupleOf({TupleElement(deepest), Str("nested"), TupleElement::Max()});
  std::vector<std::string> seeds;
  for (bool compact : {false, true}) {
    const Tuple tuple = MakeTupleOf(
        {U8(1), Str("text"), TupleElement(uint32_t{9}), TupleElement(uint64_t{1} << 40), TupleElement(Version(1, 2)),
         TupleElement(boost::uuids::uuid{}), TupleElement(nested), TupleElement::Any(), TupleElement::Min(),
         TupleElement::Empty(), TupleElement::AnySuffix(), Str(std::string(300, 'L').c_str())},
        compact);
    ASSERT_TRUE(tuple.IsValid());
    seeds.push_back(BytesOf(tuple));
  }
  const uint8_t interesting[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19, 0xFE, 0xFF};
  std::mt19937 random(17);
  uint64_t valid = 0;
  uint64_t invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(interesting[random() % sizeof(interesting)]);
          break;
        case 1:
          bytes[at] = static_cast<char>(random());
          break;
        case 2:
          bytes.resize(at);
          break;
        default:
          bytes.insert(at, 1, static_cast<char>(interesting[random() % sizeof(interesting)]));
          break;
      }
    }
    const std::vector<char> copy(bytes.begin(), bytes.end());
    uint64_t elements = 0;
    std::vector<const char*> starts;
    const bool expected = ValidByElementHelpers(copy.data(), copy.size(), &elements, &starts);
    ASSERT_EQ(ConstTuple(copy.data(), copy.size()).IsValid(), expected) << Hex(bytes);
    // The check that locates the tuple's own elements answers alike and, for
    // a valid tuple, finds them all, as many of their starts as it is asked.
    std::array<const char*, 16> located{};
    const uint64_t capacity = round % located.size();
    uint64_t count = 0;
    ASSERT_EQ(IsValidLocatingElements(MemRange(copy.data(), copy.size()), located.data(), capacity, &count),
              expected)
        << Hex(bytes);
    if (expected) {
      ASSERT_EQ(count, starts.size()) << Hex(bytes);
      for (uint64_t i = 0; i < std::min<uint64_t>(capacity, count); ++i) {
        ASSERT_EQ(located[i], starts[i]) << i << " of " << Hex(bytes);
      }
    }
    ++(expected ? valid : invalid);
  }
  // Both answers were exercised, not only the rejections.
  EXPECT_GT(valid, 1000u);
  EXPECT_GT(invalid, 1000u);
}

}  // namespace

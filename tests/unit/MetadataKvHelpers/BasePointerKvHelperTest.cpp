// Base-pointer records of the newest format and the V10 pointer tuple: their
// stored bytes, round trips of every pointer type, the external-file index
// they yield, and the refusals of unknown types, short tuples and bytes that
// are no tuple.
#include "Metadata/KvHelpers/BasePointerKvHelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/V10/BasePointerHelper.h"
#include "ThrownBy.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::FromHex;
using KvHelpersTest::Hex;
using KvHelpersTest::KeyStackScope;

namespace {

const FileId kFile(5, 3);
const std::string kFileHex =
    "05"
    "050000000000000003000000";
// The sixteen bytes of the data-store id set in Single: 0x42 first, then fifteen zeros.
const std::string kStoreHex = "42000000000000000000000000000000";

// The four texts differ in content and length, and one is empty, so a swapped or dropped field
// changes the fixed bytes. The id is zeroed by the empty braces before its first byte is set.
ObjectLayout::SingleObjectPointer Single() {
  ObjectLayout::SingleObjectPointer pointer{"a", "bb", "", "t", {}};
  pointer.dataStoreId.data[0] = 0x42;
  return pointer;
}

// A tuple of the given elements, compact.
Tuple Elements(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

}  // namespace

TEST(BasePointerKvHelper, RecordsHaveTheirFixedBytes) {
  KeyStackScope wide;
  const BasePointerKvHelper helper;
  struct Case {
    const char* name;
    Tuple produced;
    std::string hex;
  };
  // The V10 tuples carry an external value, 7 here, stored as eight bytes with the lowest first.
  // Its place depends on the type: before the data-store id in a single object, but last in an
  // HTTP pointer. The newest format has no such element.
  const std::vector<Case> cases = {
      {"key", helper.MakeKey(kFile), "0202" + kFileHex + "0210"},
      {"no pointer", helper.MakeValue(ObjectLayout::NoBasePointer{}), "0C"},
      {"single object", helper.MakeValue(Single()),
       "0201"
       "110161"
       "11026262"
       "1100"
       "0D017400"
       "06" +
           kStoreHex},
      {"http", helper.MakeValue(ObjectLayout::HttpPointer{"u"}),
       "0202"
       "110175"},
      {"external-file index key", MakeExternalFileIndexKey(Single().dataStoreId, kFile),
       "0212"
       "020B"
       "06" +
           kStoreHex + kFileHex},
      {"V10 single object", *V10::BasePointerHelper::Make(Single(), 7),
       "0201"
       "110161"
       "11026262"
       "1100"
       "0D017400"
       "040700000000000000"
       "06" +
           kStoreHex},
      {"V10 http", *V10::BasePointerHelper::Make(ObjectLayout::HttpPointer{"u"}, 7),
       "0202"
       "110175"
       "040700000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.produced), c.hex) << c.name;
  }
  // V10 writes no tuple for an absent pointer, where the newest format writes a value holding one
  // empty element (0C). Callers have to test the optional before using it.
  EXPECT_FALSE(V10::BasePointerHelper::Make(ObjectLayout::NoBasePointer{}, 7).has_value());
}

TEST(BasePointerKvHelper, EveryPointerTypeSurvivesARoundTrip) {
  KeyStackScope wide;
  const BasePointerKvHelper helper;
  ObjectLayout::SingleObjectPointer binary = Single();
  // A zero byte and 0xFF check that the field is kept by length and not cut as text; the explicit
  // 3 keeps the literal from ending at its first byte.
  binary.bytes1 = std::string("\0\xff\x01", 3);
  binary.text = std::string(300, 'x');  // a length beyond one byte
  // The 70000-byte pointer is longer than a two-byte length can express, which ends at 65535.
  const std::vector<ObjectLayout::BasePointer> pointers = {ObjectLayout::NoBasePointer{}, Single(), binary,
                                                           ObjectLayout::HttpPointer{""},
                                                           ObjectLayout::HttpPointer{std::string(70000, 'h')}};
  for (const ObjectLayout::BasePointer& pointer : pointers) {
    SCOPED_TRACE(pointer.index());
    EXPECT_EQ(helper.ParseValue(helper.MakeValue(pointer)), pointer);
    const std::optional<Tuple> v10 = V10::BasePointerHelper::Make(pointer, 99);
    Tuple meta;  // the V10 tuple as element 1 of a meta value
    // An absent V10 tuple is stored as an empty element, so the pointer stays at position 1
    // whether or not there is one.
    meta.AppendCompact(TupleElement::Empty()).AppendCompact(v10 ? TupleElement(*v10) : TupleElement::Empty());
    const TupleElement element = KvElementAt(meta, 1);
    EXPECT_EQ(V10::BasePointerHelper::ParseBasePointer(element), pointer);
    // The stored kind equals the variant's index: 0 for no pointer, 1 for a single object, 2 for
    // HTTP. Reordering the alternatives of BasePointer would break this match.
    EXPECT_EQ(V10::ReadExternalKind(element), pointer.index());
    // The 99 given to Make comes back for both real pointer types; without a pointer there is
    // nothing stored and the reader answers 0.
    EXPECT_EQ(V10::ReadExternalValue(element), pointer.index() == 0 ? 0u : 99u);
  }
}

TEST(BasePointerKvHelper, OnlySingleObjectRecordsAreIndexed) {
  KeyStackScope wide;
  const BasePointerKvHelper helper;
  const Tuple key = helper.MakeKey(kFile);
  const Tuple single = helper.MakeValue(Single());
  // The index record is derived from the pointer record alone: the data-store id comes from the
  // value and the file from the key. Both end up in the index key, which is why its value has no
  // bytes.
  const KeyValue index = helper.CreateExternalFileIndex(ConstKeyValue(key, single));
  EXPECT_EQ(Hex(index.key), Hex(MakeExternalFileIndexKey(Single().dataStoreId, kFile)));
  EXPECT_EQ(index.value.DataSize(), 0u);

  const Tuple http = helper.MakeValue(ObjectLayout::HttpPointer{"u"});
  // An HTTP pointer has no data-store id to index, so an empty KeyValue comes back instead of an
  // exception.
  EXPECT_TRUE(helper.CreateExternalFileIndex(ConstKeyValue(key, http)).IsEmpty());
  // Here the value is a valid single object but the key is of kind 20, which shows that the key is
  // checked too.
  const Tuple metadataKey = Elements({uint8_t{2}, Version(kFile), uint8_t{20}});
  EXPECT_TRUE(helper.CreateExternalFileIndex(ConstKeyValue(metadataKey, single)).IsEmpty());
}

TEST(BasePointerKvHelper, KeysAreRecognisedByKind) {
  const BasePointerKvHelper helper;
  struct Case {
    Tuple key;
    bool expected;
  };
  const std::string garbage = FromHex("0202 07FF");
  // A key is recognised by 2 first and 16 (hex 10) third. More elements may follow, as the second
  // case shows; a key that stops before the kind, has another kind or another first element is not
  // recognised, and bytes that are no tuple give false without an exception.
  const std::vector<Case> cases = {
      {helper.MakeKey(kFile), true},
      {Elements({uint8_t{2}, Version(kFile), uint8_t{16}, uint32_t{1}}), true},
      {Elements({uint8_t{2}, Version(kFile)}), false},
      {Elements({uint8_t{2}, Version(kFile), uint8_t{20}}), false},
      {Elements({uint8_t{3}, Version(kFile), uint8_t{16}}), false},
      {Tuple(ConstTuple(garbage)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper.IsBasePointerKey(c.key), c.expected) << c.key.ToString();
  }
}

TEST(BasePointerKvHelper, EmptyValuesAreNoPointer) {
  const BasePointerKvHelper helper;
  // Three forms count as no pointer: no bytes at all, a single empty element, and, for V10, an
  // element that holds a tuple without elements.
  EXPECT_EQ(helper.ParseValue(ConstTuple()).index(), 0u);
  EXPECT_EQ(helper.ParseValue(Elements({TupleElement::Empty()})).index(), 0u);
  Tuple meta;
  meta.AppendCompact(TupleElement(Tuple()));
  EXPECT_EQ(V10::BasePointerHelper::ParseBasePointer(meta.Get(0)).index(), 0u);
  EXPECT_EQ(V10::BasePointerHelper::ParseBasePointer(TupleElement::Empty()).index(), 0u);
  EXPECT_EQ(V10::ReadExternalKind(TupleElement::Empty()), 0);
  EXPECT_EQ(V10::ReadExternalValue(meta.Get(0)), 0u);
}

TEST(BasePointerKvHelper, MalformedValuesAreRefused) {
  const BasePointerKvHelper helper;
  const Tuple type3 = Elements({uint8_t{3}, MemRange("u", 1)});
  const Tuple shortSingle = Elements({uint8_t{1}, MemRange("a", 1)});
  // An HTTP pointer as V10 writes it, but without its external value at the end.
  const Tuple httpWithoutValue = Elements({uint8_t{2}, MemRange("u", 1)});
  // A V10 single object has seven elements; this one stops after the external value, so the
  // data-store id is missing.
  const Tuple v10SingleOfSix =
      Elements({uint8_t{1}, MemRange("a", 1), MemRange("b", 1), MemRange("c", 1), std::string("t"), uint64_t{7}});
  Tuple nested;
  // Wraps a pointer tuple as element 0 of nested, the form in which the V10 functions take it.
  // Every call replaces nested, so an element is used in the expression that made it and not kept
  // across calls.
  auto asElement = [&nested](const Tuple& pointer) {
    nested = Tuple();
    nested.AppendCompact(TupleElement(pointer));
    return nested.Get(0);
  };

  ExpectWrapped<UnsupportedLayoutFeatureException>([&] { helper.ParseValue(type3); },
                                                   "Unknown base pointer type: 3");
  ExpectWrapped<UnsupportedLayoutFeatureException>(
      [&] { V10::BasePointerHelper::ParseBasePointer(asElement(type3)); }, "Unknown base pointer type: 3");
  // The two readers do not judge the type: for the unknown type 3 they report the kind as stored
  // and an external value of 0, where parsing throws.
  EXPECT_EQ(V10::ReadExternalValue(asElement(type3)), 0u);
  EXPECT_EQ(V10::ReadExternalKind(asElement(type3)), 3);

  // A newest single object has six elements and this one has two. The parser does not count them
  // first; it fails when it reads past the second, and the text names the value.
  EXPECT_EQ(WrappedMessageOf<std::out_of_range>([&] { helper.ParseValue(shortSingle); }),
            "TupleElementIterator past last element on key: " + shortSingle.ToString());
  // The V10 HTTP tuple's external value is not read; a single object's
  // data-store id after it is.
  EXPECT_EQ(V10::BasePointerHelper::ParseBasePointer(asElement(httpWithoutValue)),
            ObjectLayout::BasePointer(ObjectLayout::HttpPointer{"u"}));
  EXPECT_EQ(WrappedMessageOf<std::out_of_range>(
                [&] { V10::BasePointerHelper::ParseBasePointer(asElement(v10SingleOfSix)); }),
            "TupleElementIterator past last element on key: " + v10SingleOfSix.ToString());

  // The last element announces nine bytes and one follows, so the value is refused as no tuple
  // before its type is looked at.
  const std::string garbage = FromHex("02 01 11 09 61");
  ExpectWrapped<KeyValueParseException>([&] { helper.ParseValue(ConstTuple(garbage)); }, kKeyValueParseMessage,
                                        {"BasePointerKvHelper::ParseValue", "!value.IsValid()"});
}

TEST(BasePointerKvHelper, TheV10PartHasNoRecordOfItsOwn) {
  const V10::BasePointerKvHelper helper;
  const BasePointerKvHelper newest;
  // The V10 pointer is part of another value, so this helper claims no key, makes an empty one and
  // refuses to read or write a value of its own.
  EXPECT_FALSE(helper.IsBasePointerKey(newest.MakeKey(kFile)));
  EXPECT_EQ(helper.MakeKey(kFile).DataSize(), 0u);
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { helper.ParseValue(ConstTuple()); }),
            "This operation is not implemented.");
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { helper.MakeValue(Single()); }),
            "This operation is not implemented.");
  // Even a complete single-object record of the newest format, which that format's helper would
  // index, yields nothing here.
  EXPECT_TRUE(
      helper.CreateExternalFileIndex(ConstKeyValue(newest.MakeKey(kFile), newest.MakeValue(Single()))).IsEmpty());
}

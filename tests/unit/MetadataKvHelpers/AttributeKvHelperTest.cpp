// Attribute records of both layouts, through the factory the attribute layer
// uses: the stored bytes of keys and values, round trips of plain, encrypted
// and data-stream values, and the refusals of malformed records.
#include "Metadata/KvHelpers/AttributeKvHelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/V3/AttributeKvHelper.h"
#include "ThrownBy.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::FromHex;
using KvHelpersTest::Hex;
using KvHelpersTest::KelsumScope;
using KvHelpersTest::KeyStackScope;
using KvHelpersTest::Within;

namespace {

// The two numbers differ so that they can be told apart in the bytes: 5 fills the first eight
// bytes after the leading 05, lowest byte first, and 3 the four bytes after them.
const FileId kFile(5, 3);
const std::string kFileHex =
    "05"
    "050000000000000003000000";
const FsEntryAttribute kAttribute{kFile, "n", -1};

// A range without data may carry a null pointer; the empty literal stands in for it, so the string
// constructor is not handed null.
std::string Text(MemRange range) { return std::string(range.Data() ? range.Data() : "", range.Size()); }

// Range bounds come as raw buffers, not tuples. Viewing the buffer as a ConstTuple lets bounds and
// whole records be compared through the same hex form.
std::string Hex(const MutableBuffer& buffer) { return Hex(ConstTuple(buffer.GetRange())); }

}  // namespace

// These bytes are the stored format, so a change in one of them means that records already written
// would no longer match what the helper produces or looks up. Round trips alone would not notice
// it, since writer and reader could change together.
TEST(AttributeKvHelper, RecordsHaveTheirFixedBytes) {
  KeyStackScope wide;
  const auto newest = AttributeKvHelperBase::Create(KelsumVersion::V11);
  const auto v3 = AttributeKvHelperBase::Create(KelsumVersion::V3);
  const MutableBufferPair newestRange = newest->MakeAttributesRange(kFile);
  const MutableBufferPair newestNameRange = newest->MakeAttributeRange(kFile, "n");
  const MutableBufferPair v3Range = v3->MakeAttributesRange(kFile);
  struct Case {
    const char* name;
    std::string produced;
    std::string hex;
  };
  // Nested tuples carry their length: in the encrypted value 0F06 announces the six bytes
  // 110168110163, and in the data-stream value 0F0D announces thirteen, the 05 and the twelve
  // bytes of the FileId. The bounds of a range share the prefix of its keys and differ in the last
  // byte, 0A for the begin and 0B for the end. The V3 layout has no separate element 10, so its
  // key has four elements where the newest has five.
  const std::vector<Case> cases = {
      {"key", Hex(newest->MakeAttributeKey(kAttribute)),
       "0202" + kFileHex +
           "020A"
           "0D016E00"
           "03FFFFFFFF"},
      {"plain value", Hex(newest->MakeAttributeValue(MemRange("abc", 3))), "1103616263"},
      {"encrypted value", Hex(newest->MakeAttributeValue("h", MemRange("c", 1))),
       "0200"
       "0F06"
       "110168"
       "110163"},
      {"data-stream value", Hex(newest->MakeAttributeValue(FileId(9, 1))),
       "0201"
       "0F0D"
       "05"
       "090000000000000001000000"},
      {"node range begin", Hex(newestRange.first),
       "0202" + kFileHex +
           "020A"
           "0A"},
      {"node range end", Hex(newestRange.second),
       "0202" + kFileHex +
           "020A"
           "0B"},
      {"name range end", Hex(newestNameRange.second),
       "0202" + kFileHex +
           "020A"
           "0D016E00"
           "0B"},
      {"V3 key", Hex(v3->MakeAttributeKey(kAttribute)),
       "0284" + kFileHex +
           "0101006E00"
           "03FFFFFFFF"},
      {"V3 plain value", Hex(v3->MakeAttributeValue(MemRange("abc", 3))), "080300616263"},
      {"V3 encrypted value", Hex(v3->MakeAttributeValue("h", MemRange("c", 1))),
       "08010068"
       "08010063"},
      {"V3 node range begin", Hex(v3Range.first), "0284" + kFileHex + "0A"},
  };
  for (const Case& c : cases) {
    // The case name goes into the message, since the hex strings alone would not say which record
    // changed.
    EXPECT_EQ(c.produced, c.hex) << c.name;
  }
}

TEST(AttributeKvHelper, RecordsSurviveARoundTripInEveryLayout) {
  for (const KelsumVersion version :
       {KelsumVersion::V3, KelsumVersion::V4, KelsumVersion::V10, KelsumVersion::V11}) {
    SCOPED_TRACE(version.ToString());
    const auto helper = AttributeKvHelperBase::Create(version);
    // The attributes cover an empty name with visibility 0, a 300-byte name whose length does not
    // fit one byte, and a negative visibility other than the -1 of kAttribute.
    for (const FsEntryAttribute& attribute :
         {kAttribute, FsEntryAttribute{FileId(1, 2), "", 0}, FsEntryAttribute{kFile, std::string(300, 'a'), 123456},
          FsEntryAttribute{kFile, "user.x", -5}}) {
      const Tuple key = helper->MakeAttributeKey(attribute);
      EXPECT_TRUE(helper->IsAttributeKey(key));
      // The length is given explicitly because the data starts with a zero byte, at which a plain
      // literal would end. One zero, the five letters and 0xFF make seven bytes.
      const std::string data("\0bytes\xff", 7);
      const Tuple plain = helper->MakeAttributeValue(MemRange(data.data(), data.size()));
      FsEntryAttribute parsed;
      MemRange bytes;
      // The type of the last argument picks the overload: a MemRange reads a plain value of one
      // element, a FsEntryAttributeValue reads the typed form with a header or a data stream. The
      // two do not accept each other's records.
      helper->ParseAttributeKeyValue(key, plain, parsed, bytes);
      EXPECT_EQ(parsed, attribute);
      EXPECT_EQ(Text(bytes), data);

      const Tuple encrypted = helper->MakeAttributeValue("header", MemRange("cipher", 6));
      FsEntryAttributeValue typed;
      helper->ParseAttributeKeyValue(key, encrypted, parsed, typed);
      // The variant's index is compared with the enum, so the order of the alternatives has to
      // follow the values of FsEntryAttributeType. It is an ASSERT because std::get throws when
      // another alternative is held.
      ASSERT_EQ(typed.index(), static_cast<size_t>(FsEntryAttributeType::Inline));
      EXPECT_EQ(Text(std::get<FsEntryAttributeInline>(typed).header), "header");
      EXPECT_EQ(Text(std::get<FsEntryAttributeInline>(typed).data), "cipher");
    }
  }
  // Data streams stay outside the loop above, because the older versions refuse to write them.
  const auto newest = AttributeKvHelperBase::Create(KelsumVersion::V11);
  FsEntryAttributeValue typed;
  // The tuple passed in is a temporary that is gone after this statement. Reading the result later
  // is fine because the variant holds the FileId itself.
  newest->ParseAttributeValue(newest->MakeAttributeValue(FileId(9, 1)), typed);
  ASSERT_EQ(typed.index(), static_cast<size_t>(FsEntryAttributeType::DataStream));
  EXPECT_EQ(std::get<FileId>(typed), FileId(9, 1));
}

TEST(AttributeKvHelper, DataStreamsNeedTheNewestFormat) {
  // V3 names V9 in its refusal, while V4 and V10 name V11; the two texts come from different
  // layouts and are checked separately.
  ExpectWrapped<KelsumVersionException>(
      [] { AttributeKvHelperBase::Create(KelsumVersion::V3)->MakeAttributeValue(FileId(9, 1)); },
      "Datastreams are not supported in kelsum versions < V9");
  for (const KelsumVersion version : {KelsumVersion::V4, KelsumVersion::V10}) {
    ExpectWrapped<KelsumVersionException>(
        [&] { AttributeKvHelperBase::Create(version)->MakeAttributeValue(FileId(9, 1)); },
        "Datastreams are not supported in kelsum versions < V11");
  }
}

TEST(AttributeKvHelper, AZeroByteValueParsesTheKeyAlone) {
  for (const KelsumVersion version : {KelsumVersion::V3, KelsumVersion::V11}) {
    const auto helper = AttributeKvHelperBase::Create(version);
    FsEntryAttribute parsed;
    // The value starts as a FileId that no record here contains. If the parser reset or filled the
    // output for an empty value, the check for FileId(7, 7) below would fail.
    FsEntryAttributeValue typed = FileId(7, 7);
    helper->ParseAttributeKeyValue(helper->MakeAttributeKey(kAttribute), ConstTuple(), parsed, typed);
    EXPECT_EQ(parsed, kAttribute);
    ASSERT_TRUE(std::holds_alternative<FileId>(typed));
    EXPECT_EQ(std::get<FileId>(typed), FileId(7, 7));
  }
}

TEST(AttributeKvHelper, KeysAreRecognisedByLayout) {
  const auto newest = AttributeKvHelperBase::Create(KelsumVersion::V11);
  const auto v3 = AttributeKvHelperBase::Create(KelsumVersion::V3);
  // Only the first three elements of a key are built: 2, the node and 10. Recognition accepts them
  // although ParseAttributeKey demands five, so a true result does not promise that the key can be
  // parsed.
  Tuple prefix;
  prefix.AppendCompact(TupleElement(uint8_t{2}))
      .AppendCompact(TupleElement(Version(kFile)))
      .AppendCompact(TupleElement(uint8_t{10}));
  EXPECT_TRUE(newest->IsAttributeKey(prefix));
  // The layouts already part at the second byte, 0202 against 0284, so neither helper claims the
  // other's keys.
  EXPECT_FALSE(newest->IsAttributeKey(v3->MakeAttributeKey(kAttribute)));
  EXPECT_FALSE(v3->IsAttributeKey(newest->MakeAttributeKey(kAttribute)));
  // The last element announces five bytes and none follow. Recognition answers false for such
  // bytes instead of throwing, unlike the parse methods.
  const std::string garbage = FromHex("0202 0D05");
  EXPECT_FALSE(newest->IsAttributeKey(ConstTuple(garbage)));
  EXPECT_FALSE(v3->IsAttributeKey(ConstTuple(garbage)));
}

TEST(AttributeKvHelper, MalformedRecordsAreRefused) {
  const auto newest = AttributeKvHelperBase::Create(KelsumVersion::V11);
  const auto v3 = AttributeKvHelperBase::Create(KelsumVersion::V3);
  auto elements = [](std::initializer_list<TupleElement> list) {
    Tuple tuple;
    for (const TupleElement& element : list) {
      tuple.AppendCompact(element);
    }
    return tuple;
  };
  // The inner tuple has a header and no data. Put into a value of two elements with type 0, it
  // passes the count and type checks and fails only when the data is read.
  const Tuple inner = elements({MemRange("h", 1)});
  const Tuple three = elements({uint8_t{0}, inner, uint8_t{1}});
  const Tuple one = elements({uint8_t{0}});
  const Tuple type2 = elements({uint8_t{2}, inner});
  const Tuple shortInline = elements({uint8_t{0}, inner});
  const Tuple v3Key = v3->MakeAttributeKey(kAttribute);
  // The copy constructor with an extra element appends to a valid V3 key, giving five elements
  // where that layout wants exactly four.
  const Tuple v3KeyOfFive(v3Key, TupleElement(uint8_t{1}));
  // The visibility is left out, so the key stops one element short of five.
  const Tuple newestKeyOfFour = elements({uint8_t{2}, Version(kFile), uint8_t{10}, std::string("n")});
  // The nested tuple announces five bytes but two follow, so the validity check fails before an
  // element count is considered.
  const std::string garbage = FromHex("0F 05 0200");
  const ConstTuple notATuple(garbage);

  struct Case {
    const char* name;
    std::function<void()> action;
    // The details expected with the exception: the parsing function, then the condition that
    // failed. For an unknown type a third entry holds the type as one raw byte, '\x02', not the
    // digit "2".
    std::vector<std::string> extras;
  };
  // The lambdas capture these outputs by reference and run in the loop further down, so the
  // variables have to outlive the table.
  FsEntryAttribute attribute;
  FsEntryAttributeValue typed;
  MemRange bytes;
  const std::vector<Case> cases = {
      {"three elements",
       [&] { newest->ParseAttributeValue(three, typed); },
       {"AttributeKvHelper::ParseValue", "value.ElementCount() != 2"}},
      {"one element",
       [&] { newest->ParseAttributeValue(one, typed); },
       {"AttributeKvHelper::ParseValue", "value.ElementCount() != 2"}},
      {"type 2",
       [&] { newest->ParseAttributeValue(type2, typed); },
       {"AttributeKvHelper::ParseValue", "Unexpected FsEntryAttributeType: ", std::string(1, '\x02')}},
      {"plain value of two elements",
       [&] { newest->ParseAttributeValue(shortInline, bytes); },
       {"ParseAttributeKeyValue (unencrypted)", "value.ElementCount() != 1"}},
      {"key of four elements",
       [&] { newest->ParseAttributeKey(newestKeyOfFour, attribute); },
       {"ParseAttributeKeyValue (encrypted)", "key.ElementCount() != 5"}},
      {"V3 key of five elements",
       [&] { v3->ParseAttributeKey(v3KeyOfFive, attribute); },
       {"ParseAttributeKeyValue", "key.ElementCount() != 4"}},
      {"V3 encrypted value of three elements",
       [&] { v3->ParseAttributeValue(three, typed); },
       {"ParseAttributeKeyValue (encrypted)", "value.ElementCount() != 2"}},
      {"value that is no tuple",
       [&] { newest->ParseAttributeValue(notATuple, typed); },
       {"AttributeKvHelper::ParseValue", "!value.IsValid()"}},
      {"key that is no tuple",
       [&] { newest->ParseAttributeKey(notATuple, attribute); },
       {"ParseAttributeKeyValue (encrypted)", "!key.IsValid()"}},
      {"V3 value that is no tuple",
       [&] { v3->ParseAttributeValue(notATuple, bytes); },
       {"ParseAttributeKeyValue (unencrypted)", "!value.IsValid()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWrapped<KeyValueParseException>(c.action, kKeyValueParseMessage, c.extras);
  }
  // The same value is refused differently by the two overloads: as a plain value it fails the
  // count check in the table, as a typed value it gets as far as the missing second inner element.
  // The error is then the iterator's out_of_range, and its text names the inner tuple, not the
  // whole value.
  EXPECT_EQ(WrappedMessageOf<std::out_of_range>([&] { newest->ParseAttributeValue(shortInline, typed); }),
            "TupleElementIterator past last element on key: " + inner.ToString());
}

TEST(AttributeKvHelper, TheFactoryPicksTheLayoutOfTheVersion) {
  struct Case {
    KelsumVersion version;
    bool v3;
  };
  for (const Case& c : {Case{KelsumVersion::V3, true}, Case{KelsumVersion::V4, false},
                        Case{KelsumVersion::V10, false}, Case{KelsumVersion::V12, false}}) {
    const auto helper = AttributeKvHelperBase::Create(c.version);
    // Each version is tested against both classes, so a helper that is neither, or a V3 helper
    // handed to a later version, fails one of the two checks.
    EXPECT_EQ(dynamic_cast<V3::AttributeKvHelper*>(helper.get()) != nullptr, c.v3) << c.version.ToString();
    EXPECT_EQ(dynamic_cast<AttributeKvHelperWrapper*>(helper.get()) != nullptr, !c.v3) << c.version.ToString();
  }
  {
    // The block limits the V3 scope, so that the Unknown scope after it is the one in force for
    // the last check.
    KelsumScope kelsum(KelsumVersion::V3);
    const auto helper = AttributeKvHelperBase::Create(KelsumVersion::Unknown);
    EXPECT_NE(dynamic_cast<V3::AttributeKvHelper*>(helper.get()), nullptr);
  }
  KelsumScope unknown(KelsumVersion::Unknown);
  EXPECT_EQ(MessageOf<AssertionFailedException>([] { AttributeKvHelperBase::Create(KelsumVersion::Unknown); }),
            "Querying the kelsum version before it is known.");
}

TEST(AttributeKvHelper, RangesHoldTheRecordsOfTheirNodeAndName) {
  for (const KelsumVersion version : {KelsumVersion::V3, KelsumVersion::V11}) {
    SCOPED_TRACE(version.ToString());
    const auto helper = AttributeKvHelperBase::Create(version);
    const MutableBufferPair node = helper->MakeAttributesRange(kFile);
    const MutableBufferPair name = helper->MakeAttributeRange(kFile, "user.n");
    // The name range has to span the signed visibilities from negative values to the largest
    // 32-bit one, because a key ends with the visibility and lookups by name do not know it.
    for (const AttributeVisibility visibility : {-5, -1, 0, 7, 0x7FFFFFFF}) {
      const Tuple own = helper->MakeAttributeKey({kFile, "user.n", visibility});
      EXPECT_TRUE(Within(own, node));
      EXPECT_TRUE(Within(own, name));
      // Besides the neighbours m and o, the list has a name that extends "user.n" and one that it
      // extends. These would slip into the range if the bound compared names by prefix.
      for (const char* other : {"user.m", "user.o", "user.nn", "user.", ""}) {
        const Tuple sibling = helper->MakeAttributeKey({kFile, other, visibility});
        EXPECT_TRUE(Within(sibling, node)) << other;
        EXPECT_FALSE(Within(sibling, name)) << other;
      }
      // One half of the id is changed at a time, up and down, so that both numbers are shown to
      // bound the range.
      for (const FileId& otherNode : {FileId(4, 3), FileId(6, 3), FileId(5, 2), FileId(5, 4)}) {
        EXPECT_FALSE(Within(helper->MakeAttributeKey({otherNode, "user.n", visibility}), node));
      }
    }
  }
  // Other records of the node lie outside its attribute range.
  const auto newest = AttributeKvHelperBase::Create(KelsumVersion::V11);
  // The key shares 2 and the node with the attribute range and differs only in the third element,
  // 20 instead of 10.
  Tuple metadataKey;
  metadataKey.AppendCompact(TupleElement(uint8_t{2}))
      .AppendCompact(TupleElement(Version(kFile)))
      .AppendCompact(TupleElement(uint8_t{20}));
  EXPECT_FALSE(Within(metadataKey, newest->MakeAttributesRange(kFile)));
}

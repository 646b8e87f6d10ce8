// Statistics records: the per-node key with the node id's width of the key
// stack, the one value form of every builder, and the readers.
#include "Metadata/KvHelpers/StatsKvHelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "ThrownBy.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::FromHex;
using KvHelpersTest::Hex;

namespace {

// Pins the statistics records by their exact bytes and then reads the same tuples back. In the hex
// of a key, each element is a type byte followed by the number's little-endian bytes. Plain builds
// by hand the tuples that the key predicates and the failure tests need, with element widths
// chosen by the test. The last test repeats the round trip through StatsKvHelperBase::Create,
// where the kelsum version picks the layout.
Tuple Plain(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

}  // namespace

TEST(StatsKvHelper, KeyStacksBelowV2AreRefused) {
  // The constructor itself refuses the version, so no helper can exist for a key stack below
  // KeyStackV2.
  ExpectWrapped<AssertionFailedException>([] { StatsKvHelper helper(KeyStackV1); },
                                          "Provided KeyStackVersion: [1] must be >= KeyStackV2");
  EXPECT_NO_THROW(StatsKvHelper{KeyStackV2});
}

TEST(StatsKvHelper, NodeKeysKeepTheNodeIdWidthOfTheKeyStack) {
  struct Case {
    KeyStackVersion keyStack;
    std::optional<unsigned char> subKind;
    std::string hex;
  };
  // The id 0x12345 needs 17 bits, so the width shows: KeyStackV2 keeps the low 16 bits, 0x2345,
  // and writes 45 23 00 00, while KeyStackV3 writes 45 23 01 00. The element takes four bytes in
  // both. A sub kind follows the kind as a fifth element.
  const std::vector<Case> cases = {
      {KeyStackV2, std::nullopt,
       "0204"
       "0201"
       "0345230000"
       "0209"},
      {KeyStackV3, std::nullopt,
       "0204"
       "0201"
       "0345230100"
       "0209"},
      {KeyStackV3, 3,
       "0204"
       "0201"
       "0345230100"
       "0209"
       "0203"},
  };
  for (const Case& c : cases) {
    const StatsKvHelper helper(c.keyStack);
    const Tuple key = helper.CreateIOStatsKey(0x12345, 9, c.subKind);
    EXPECT_EQ(Hex(key), c.hex);
    EXPECT_EQ(helper.GetIOStatsKind(key), 9);
    EXPECT_EQ(helper.GetIOStatsSubKind(key), c.subKind);
  }
}

TEST(StatsKvHelper, EveryValueBuilderWritesOnePlainNumber) {
  const StatsKvHelper helper(KeyStackV3);
  // Eight different bytes, so a swapped order or a narrowed number would change the hex; the
  // lowest byte, 08, is stored first.
  const uint64_t value = 0x0102030405060708;
  const std::string expected =
      "04"
      "0807060504030201";
  const std::vector<std::function<Tuple(uint64_t)>> builders = {
      [&](uint64_t v) { return helper.CreateIOStatsValue(v); },
      [&](uint64_t v) { return helper.CreateDataSizeValue(v); },
      [&](uint64_t v) { return helper.CreateEntriesNumberValue(v); },
      [&](uint64_t v) { return helper.CreateUsedStorageValue(v); },
      [&](uint64_t v) { return helper.CreateExternalFilesCountValue(v); },
      [&](uint64_t v) { return helper.CreateExternalFilesSizeValue(v); },
      [&](uint64_t v) { return helper.CreateCounterValue(v); },
      [&](uint64_t v) { return helper.CreateAccessSizeByDateValue(v); },
  };
  for (const auto& build : builders) {
    const Tuple stored = build(value);
    EXPECT_EQ(Hex(stored), expected);
    EXPECT_EQ(helper.ParseStatValue(stored), value);
    EXPECT_EQ(helper.ParseStatValueCopy(stored), value);
    EXPECT_EQ(helper.GetAccessSize(stored), value);
  }
  // The date is the third element of a tuple that starts with 4, 3, unlike the single number the
  // readers above take.
  EXPECT_EQ(helper.GetAccessDate(Plain({uint8_t{4}, uint8_t{3}, uint64_t{20260101}})), 20260101u);
}

TEST(StatsKvHelper, CounterKeysAreNamedByTheirThirdElement) {
  struct Case {
    Tuple key;
    bool counter, dataSize, entries, usedStorage, externalCount, externalSize;
  };
  // The prefix 4, 2 makes a counter key, and the third element, 1 to 5, picks the counter. The
  // named predicates also want exactly three elements: 4, 2, 5, 0 is still a counter key but not
  // the external files size. Hand-built rows use one-byte elements and made keys 32-bit ones, so
  // the predicates must go by the number, not its width.
  const std::vector<Case> cases = {
      {Plain({uint8_t{4}, uint8_t{2}, uint8_t{1}}), true, true, false, false, false, false},
      {Plain({uint8_t{4}, uint8_t{2}, uint8_t{2}}), true, false, true, false, false, false},
      {Plain({uint8_t{4}, uint8_t{2}, uint8_t{3}}), true, false, false, true, false, false},
      {Plain({uint8_t{4}, uint8_t{2}, uint8_t{4}}), true, false, false, false, true, false},
      {Plain({uint8_t{4}, uint8_t{2}, uint8_t{5}}), true, false, false, false, false, true},
      {Plain({uint8_t{4}, uint8_t{2}, uint8_t{5}, uint8_t{0}}), true, false, false, false, false, false},
      {Plain({uint8_t{4}, uint8_t{1}, uint8_t{1}}), false, false, false, false, false, false},
      {Plain({uint8_t{2}, uint8_t{2}, uint8_t{1}}), false, false, false, false, false, false},
      // The keys a hub writes and a client reads at start.
      {StatsKvHelper::MakeCounterKey(StatsKvHelper::Counter::DataSize), true, true, false, false, false, false},
      {StatsKvHelper::MakeCounterKey(StatsKvHelper::Counter::Entries), true, false, true, false, false, false},
      {StatsKvHelper::MakeCounterKey(StatsKvHelper::Counter::UsedStorage), true, false, false, true, false, false},
      {StatsKvHelper::MakeCounterKey(StatsKvHelper::Counter::ExternalFilesCount), true, false, false, false, true,
       false},
      {StatsKvHelper::MakeCounterKey(StatsKvHelper::Counter::ExternalFilesSize), true, false, false, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.ToString());
    EXPECT_EQ(StatsKvHelper::IsCounterKey(c.key), c.counter);
    EXPECT_EQ(StatsKvHelper::IsDataSizeKey(c.key), c.dataSize);
    EXPECT_EQ(StatsKvHelper::IsEntriesNumberKey(c.key), c.entries);
    EXPECT_EQ(StatsKvHelper::IsUsedStorageKey(c.key), c.usedStorage);
    EXPECT_EQ(StatsKvHelper::IsExternalFilesCountKey(c.key), c.externalCount);
    EXPECT_EQ(StatsKvHelper::IsExternalFilesSizeKey(c.key), c.externalSize);
  }
}

TEST(StatsKvHelper, ACounterKeyNamesItsCounterInAThirtyTwoBitElement) {
  EXPECT_EQ(StatsKvHelper::MakeCounterKey(StatsKvHelper::Counter::ExternalFilesSize).ToString(),
            Plain({uint8_t{4}, uint8_t{2}, uint32_t{5}}).ToString());
  const Tuple made = StatsKvHelper::MakeCounterKey(StatsKvHelper::Counter::Entries);
  const Tuple expected = Plain({uint8_t{4}, uint8_t{2}, uint32_t{2}});
  // The length comes from DataSize, so zero bytes inside the 32-bit number are compared too and do
  // not end the string.
  EXPECT_EQ(std::string(made.Data(), made.DataSize()), std::string(expected.Data(), expected.DataSize()));
}

TEST(StatsKvHelper, ShortAndMalformedRecordsAreRefused) {
  const StatsKvHelper helper(KeyStackV3);
  // The key stops before the kind, so the sub kind reader runs past the end and throws. A key that
  // lacks just the fifth element gives nullopt instead.
  const Tuple three = Plain({uint8_t{4}, uint8_t{1}, uint32_t{1}});
  EXPECT_EQ(WrappedMessageOf<std::out_of_range>([&] { helper.GetIOStatsSubKind(three); }),
            "TupleElementIterator past last element on key: " + three.ToString());
  EXPECT_EQ(WrappedMessageOf<std::out_of_range>([&] { helper.ParseStatValue(ConstTuple()); }),
            "TupleElementIterator past last element on key: ()");
  // The type byte 04 announces eight bytes, but two follow, so the tuple is not valid. Parsing it
  // throws and names the failed check, while IsCounterKey answers false without throwing.
  const std::string garbage = FromHex("04 0102");
  ExpectWrapped<KeyValueParseException>([&] { helper.ParseStatValue(ConstTuple(garbage)); }, kKeyValueParseMessage,
                                        {"StatsKvHelper::ParseStatValue", "!value.IsValid()"});
  EXPECT_FALSE(StatsKvHelper::IsCounterKey(ConstTuple(garbage)));
}

TEST(StatsKvHelper, KelsumsBelowV4KeepTheKindBeforeTheNodeAndNoSubKinds) {
  struct Case {
    KelsumVersion version;
    const char* layout;
  };
  for (const Case& c : {Case{KelsumVersion::V3, "V3"}, Case{KelsumVersion::V4, "current"}}) {
    SCOPED_TRACE(c.layout);
    // Declared before the helper, so it is in place when Create runs and ends after the helper in
    // each pass.
    const KvHelpersTest::KeyStackScope keyStack(MakeKeyStackVersion(c.version));
    const std::unique_ptr<StatsKvHelperBase> helper = StatsKvHelperBase::Create(c.version);
    const Tuple key = helper->CreateIOStatsKey(0x1234, 9, std::nullopt);
    EXPECT_EQ(helper->GetIOStatsKind(key), 9);
    EXPECT_EQ(helper->GetIOStatsSubKind(key), std::nullopt);
    EXPECT_EQ(helper->ParseStatValue(helper->CreateIOStatsValue(77)), 77u);
    if (c.version == KelsumVersion::V3) {
      // Kind 9 stands third and node 0x1234 last; from V4 on the node comes first and the kind
      // after it.
      EXPECT_EQ(Hex(key),
                "0204"
                "0201"
                "0209"
                "0334120000");
      // The V3 value is the bare eight little-endian bytes, without the type byte 04 of the newer
      // form.
      EXPECT_EQ(Hex(helper->CreateIOStatsValue(0x0102)), "0201000000000000");
      // A sub kind of 0 is still a sub kind: the optional holds a value, so V3 refuses it, whereas
      // nullopt passed above.
      ExpectWrapped<NotImplementedException>([&] { helper->CreateIOStatsKey(0x1234, 9, 0); },
                                             "This operation is not implemented.");
    } else {
      EXPECT_EQ(Hex(key), Hex(StatsKvHelper(KeyStackV2).CreateIOStatsKey(0x1234, 9, std::nullopt)));
    }
  }
}

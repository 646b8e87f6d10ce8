// File-metadata keys and the local metadata index: which keys are metadata
// keys, the index entries derived from local records and back, the index
// range in the store's own key order, and the values through the meta part.
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "ThrownBy.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::FromHex;
using KvHelpersTest::Hex;
using KvHelpersTest::KeyStackScope;
using KvHelpersTest::Within;

namespace {

const FileId kFile(5, 3);
const std::string kFileHex =
    "05"
    "050000000000000003000000";

Tuple Elements(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

std::unique_ptr<FileMetadataKvHelperBase> Newest() { return FileMetadataKvHelper::Create(KelsumVersion::V11); }

}  // namespace

TEST(FileMetadataKvHelper, KeysHaveTheirFixedBytes) {
  KeyStackScope wide;
  const auto helper = Newest();
  const MutableBufferPair all = helper->MakeAllNodesRange();
  const MutableBufferPair index = helper->MakeLocalMetadataIndexRange(7);
  EXPECT_EQ(Hex(helper->MakeMetadataKey(kFile)), "0202" + kFileHex + "0214");
  EXPECT_EQ(Hex(helper->MakeLocalMetadataKey(7, kFile)), "0202" + kFileHex +
                                                             "0214"
                                                             "0307000000");
  EXPECT_EQ(Hex(ConstTuple(all.first.GetRange())),
            "0202"
            "0A");
  EXPECT_EQ(Hex(ConstTuple(all.second.GetRange())),
            "0202"
            "0B");
  EXPECT_EQ(Hex(ConstTuple(index.first.GetRange())),
            "0280"
            "0307000000"
            "0A");
  EXPECT_EQ(Hex(ConstTuple(index.second.GetRange())),
            "0280"
            "0307000000"
            "0B");
}

TEST(FileMetadataKvHelper, MetadataKeysAreToldApartByTheirLength) {
  const auto helper = Newest();
  const std::string garbage = FromHex("0202 0D09 00");
  struct Case {
    const char* name;
    Tuple key;
    bool metadata;
    bool global;
    bool local;
  };
  const std::vector<Case> cases = {
      {"node prefix", Elements({uint8_t{2}, Version(kFile)}), false, false, false},
      {"global", helper->MakeMetadataKey(kFile), true, true, false},
      {"local", helper->MakeLocalMetadataKey(7, kFile), true, false, true},
      {"attribute", Elements({uint8_t{2}, Version(kFile), uint8_t{10}}), false, false, false},
      {"other prefix", Elements({uint8_t{3}, Version(kFile), uint8_t{20}}), false, false, false},
      {"index entry", Elements({uint8_t{128}, uint32_t{7}, Version(kFile)}), false, false, false},
      {"no tuple", Tuple(ConstTuple(garbage)), false, false, false},
      {"empty", Tuple(), false, false, false},
  };
  const std::function<bool(const ConstTuple&)> filter = helper->GetMetadataNotificationFilter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper->IsMetadataKey(c.key), c.metadata);
    EXPECT_EQ(helper->IsGlobalMetadataKey(c.key), c.global);
    EXPECT_EQ(helper->IsLocalMetadataKey(c.key), c.local);
    EXPECT_EQ(filter(c.key), c.metadata);
  }
}

TEST(FileMetadataKvHelper, LocalRecordsAndIndexEntriesConvertBothWays) {
  KeyStackScope wide;
  const auto helper = Newest();
  for (const FileId& id : {kFile, FileId(), FileId(~uint64_t{0}, 0xFFFFFFFFu)}) {
    for (const uint32_t nodeIndex : {0u, 7u, 0xFFFFFFFFu}) {
      const Tuple local = helper->MakeLocalMetadataKey(nodeIndex, id);
      const KeyValue index = helper->CreateLocalMetadataIndex(ConstKeyValue(local, Tuple()));
      EXPECT_EQ(Hex(index.key), Hex(Elements({uint8_t{128}, nodeIndex, Version(id)})));
      EXPECT_EQ(index.value.DataSize(), 0u);
      EXPECT_EQ(Hex(helper->LocalMetadataKeyFromIndex(index.key)), Hex(local));
      EXPECT_EQ(helper->GetNodeId(local), id);
      EXPECT_TRUE(Within(index.key, helper->MakeLocalMetadataIndexRange(nodeIndex)));
    }
  }
  EXPECT_TRUE(helper->CreateLocalMetadataIndex(ConstKeyValue(helper->MakeMetadataKey(kFile), Tuple())).IsEmpty());
  EXPECT_EQ(helper->LocalMetadataKeyFromIndex(Elements({uint8_t{129}, uint32_t{7}, Version(kFile)})).DataSize(), 0u);
}

TEST(FileMetadataKvHelper, TheIndexRangeHoldsOneClientsEntriesOnly) {
  const auto helper = Newest();
  const MutableBufferPair range = helper->MakeLocalMetadataIndexRange(7);
  for (const FileId& id : {FileId(), kFile, FileId(1, 0xFFFF), FileId(0xFFFFFFFFFFFFu, 0xFFFF)}) {
    SCOPED_TRACE(id.ToString());
    EXPECT_TRUE(Within(Elements({uint8_t{128}, uint32_t{7}, Version(id)}), range));
    EXPECT_FALSE(Within(Elements({uint8_t{128}, uint32_t{6}, Version(id)}), range));
    EXPECT_FALSE(Within(Elements({uint8_t{128}, uint32_t{8}, Version(id)}), range));
  }
}

TEST(FileMetadataKvHelper, TheFilterOutlivesTheHelper) {
  std::function<bool(const ConstTuple&)> filter;
  Tuple key;
  {
    const auto helper = Newest();
    filter = helper->GetMetadataNotificationFilter();
    key = helper->MakeMetadataKey(kFile);
  }
  const std::function<bool(const ConstTuple&)> copy = filter;
  EXPECT_TRUE(filter(key));
  EXPECT_TRUE(copy(key));
}

TEST(FileMetadataKvHelper, ValuesGoThroughTheMetaPartOfTheVersion) {
  const FileMetadata metadata{10, 20, 30, TieringData{40}};
  // Formats 1 and 2 run on the metadata store, as from V4 on.
  for (uint16_t v = 1; v <= 12; ++v) {
    if (v == 3) {
      continue;
    }
    const KelsumVersion version(v);
    SCOPED_TRACE(v);
    const auto helper = FileMetadataKvHelper::Create(version);
    // The merged form of the partial value: its "__any__" elements stored as "__empty__".
    const Tuple partial = helper->MakeFileMetadataValue(metadata);
    Tuple stored;
    stored.AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement::Empty())
        .AppendCompact(KvElementAt(partial, 2));
    // Tiering data is kept from V7 on.
    FileMetadata expected = metadata;
    if (version < KelsumVersion::V7) {
      expected.tiering = TieringData{};
    }
    EXPECT_EQ(helper->ParseFileMetadata(stored), expected);
    // External files come with V9.
    const auto nodes = NodeKvHelper::Create(version);
    if (version < KelsumVersion::V9) {
      EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(
                    [&] { nodes->Meta().MakeExternalMetadataValue(ObjectLayout::NoBasePointer{}, {}); }),
                "Base root pointer is not supported in kelsum versions < V9");
    } else {
      EXPECT_EQ(nodes->Meta().MakeExternalMetadataValue(ObjectLayout::NoBasePointer{}, {}).Size(), 3u);
    }
  }
  // In V3 the value is the bare 24-byte block (V3RecordHelpersTest).
  EXPECT_EQ(FileMetadataKvHelper::Create(KelsumVersion::V3)->MakeFileMetadataValue(metadata).DataSize(), 24u);
}

TEST(FileMetadataKvHelper, ShortAndMalformedKeysAreRefused) {
  const auto helper = Newest();
  const Tuple one = Elements({uint8_t{2}});
  EXPECT_EQ(WrappedMessageOf<std::out_of_range>([&] { helper->GetNodeId(one); }),
            "TupleElementIterator past last element on key: " + one.ToString());
  const Tuple shortIndex = Elements({uint8_t{128}, uint32_t{7}});
  EXPECT_EQ(WrappedMessageOf<std::out_of_range>([&] { helper->LocalMetadataKeyFromIndex(shortIndex); }),
            "TupleElementIterator past last element on key: " + shortIndex.ToString());
  const std::string garbage = FromHex("0280 03070000");
  ExpectWrapped<KeyValueParseException>([&] { helper->LocalMetadataKeyFromIndex(ConstTuple(garbage)); },
                                        kKeyValueParseMessage,
                                        {"NodeKvHelper::LocalMetadataKeyFromIndex", "!indexKey.IsValid()"});
  ExpectWrapped<KeyValueParseException>([&] { helper->GetNodeId(ConstTuple(garbage)); }, kKeyValueParseMessage,
                                        {"NodeKvHelper::GetNodeId", "!key.IsValid()"});
}

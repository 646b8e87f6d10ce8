// Node-metadata values: the stored bytes the partial updates write, their
// merge into a stored record by the metadata store's partial-values stage,
// and what the decoders make of short, odd and malformed values.
#include "Metadata/KvHelpers/MetaKvHelper.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LayoutPointerTuple.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "ThrownBy.h"
#include "MemoryStage.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::FromHex;
using KvHelpersTest::Hex;
using KvHelpersTest::KeyStackScope;

namespace {

const FileMetadata kMetadata{1, 2, 3, TieringData{4}};
// The plain FileMetadata tuple of kMetadata: three u64, (u64 day), (__empty__).
const std::string kMetadataTupleHex =
    "040100000000000000"
    "040200000000000000"
    "040300000000000000"
    "070900"
    "040400000000000000"
    "070100"
    "0C";

ObjectLayout::Pointer SomePointer() {
  ObjectLayout::Pointer pointer;
  for (size_t i = 0; i < 16; ++i) {
    pointer.physId.data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  pointer.data.offset = 17;
  pointer.data.size = 4096;
  pointer.ver = Version(9, 1234);
  pointer.type = 1;
  return pointer;
}

// The metadata store's merge of local partial values, over an in-memory
// bottom stage holding one record.
struct MergingStore {
  Logger parent{"MetaStore"};
  MetaStorePartialValues partial{parent};
  MetaStoreTest::MemoryStage bottom{parent};
  const BoxedKey key{BoxedIndex::App, NodeKvHelper::Create(KelsumVersion::V11)->MakeKind20Key(FileId(5, 3))};

  MergingStore() {
    partial.SetLinks(nullptr, nullptr, &bottom, nullptr);
    bottom.SetLinks(nullptr, &partial, nullptr, nullptr);
    partial.ConnectStages();
  }

  void Put(const ConstTuple& value) {
    MetaStoreUpdates set;
    set.AddPut(BoxedKey(key), BoxedValue(value));
    partial.PrepareUpdates({&set});
    partial.CommitUpdates({&set});
  }

  Tuple Stored() const { return Tuple(bottom.entries.at(key).Unbox()); }
};

}  // namespace

TEST(MetaKvHelper, PartialValuesHaveTheirFixedBytes) {
  const MetaKvHelper newest;
  const V10::MetaKvHelper v10;
  const ObjectLayout::HttpPointer http{"u"};
  struct Case {
    const char* name;
    Tuple produced;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"kind 0 whatever the value and pointer", newest.MakeExternalMetadataValue(http, ExternalFileMetadata{0, 99}),
       "090CFF"},
      {"kind 5 value 7", newest.MakeExternalMetadataValue({}, ExternalFileMetadata{5, 7}),
       "09"
       "0F0B"
       "0205"
       "040700000000000000"
       "FF"},
      {"file metadata", newest.MakeFileMetadataValue(kMetadata),
       "0909"
       "0F2B" +
           kMetadataTupleHex},
      {"V10 no base pointer", v10.MakeExternalMetadataValue({}, ExternalFileMetadata{0, 7}), "090CFF"},
      {"V10 HTTP pointer carries the value", v10.MakeExternalMetadataValue(http, ExternalFileMetadata{2, 7}),
       "09"
       "0F0E"
       "0202"
       "110175"
       "040700000000000000"
       "FF"},
      {"V10 file metadata as the newest", v10.MakeFileMetadataValue(kMetadata),
       "0909"
       "0F2B" +
           kMetadataTupleHex},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.produced), c.hex) << c.name;
  }
}

TEST(MetaKvHelper, UpdatesMergedByTheStoreKeepEachOther) {
  const MetaKvHelper meta;
  MergingStore store;
  // The layout writer's value: the root pointer and nothing else yet.
  Tuple layout;
  layout.AppendCompact(TupleElement(MakeLayoutPointerTuple(SomePointer()))).AppendCompact(TupleElement::AnySuffix());
  store.Put(layout);
  store.Put(meta.MakeFileMetadataValue(kMetadata));
  store.Put(meta.MakeExternalMetadataValue({}, ExternalFileMetadata{5, 7}));

  const Tuple stored = store.Stored();
  EXPECT_EQ(meta.ParseFileMetadata(stored), kMetadata);
  EXPECT_EQ(meta.ParseExternalMetadata(stored), (ExternalFileMetadata{5, 7}));
  EXPECT_EQ(meta.GetExternalMetadataKind(stored), 5);
  const MetaLayoutInfo info = meta.ParseLayoutInfo(stored);
  ASSERT_TRUE(info.layoutPointer.has_value());
  EXPECT_EQ(*info.layoutPointer, SomePointer());
  EXPECT_EQ(info.basePointer.index(), 0u);
  EXPECT_EQ(info.externalMetadata, (ExternalFileMetadata{5, 7}));

  // A new size keeps the pointer and the external metadata.
  FileMetadata grown = kMetadata;
  grown.size = 1 << 20;
  grown.tiering.lastAccessDay = 20000;
  store.Put(meta.MakeFileMetadataValue(grown));
  EXPECT_EQ(meta.ParseFileMetadata(store.Stored()), grown);
  EXPECT_EQ(meta.ParseExternalMetadata(store.Stored()), (ExternalFileMetadata{5, 7}));
  EXPECT_EQ(*meta.ParseLayoutInfo(store.Stored()).layoutPointer, SomePointer());
}

TEST(MetaKvHelper, TheV10ValueCarriesTheBasePointer) {
  KeyStackScope wide;
  const V10::MetaKvHelper meta;
  ObjectLayout::SingleObjectPointer single{"url", "object", "iv", "etag", {}};
  single.dataStoreId.data[0] = 0x42;
  MergingStore store;
  store.Put(meta.MakeFileMetadataValue(kMetadata));
  store.Put(meta.MakeExternalMetadataValue(single, ExternalFileMetadata{1, 123456}));
  const Tuple stored = store.Stored();

  EXPECT_EQ(meta.ParseFileMetadata(stored), kMetadata);
  EXPECT_EQ(meta.ParseExternalMetadata(stored), (ExternalFileMetadata{1, 123456}));
  EXPECT_EQ(meta.GetBasePointer(stored), ObjectLayout::BasePointer(single));
  const MetaLayoutInfo info = meta.ParseLayoutInfo(stored);
  EXPECT_FALSE(info.layoutPointer.has_value());  // "__empty__" from the merge
  EXPECT_EQ(info.basePointer, ObjectLayout::BasePointer(single));

  const Tuple globalKey = NodeKvHelper::Create(KelsumVersion::V10)->MakeKind20Key(FileId(5, 3));
  const KeyValue index = meta.CreateExternalFileIndex(ConstKeyValue(globalKey, stored));
  EXPECT_EQ(Hex(index.key),
            "0212"
            "020B"
            "06"
            "42000000000000000000000000000000"
            "05"
            "050000000000000003000000");
  EXPECT_EQ(index.value.DataSize(), 0u);
  const Tuple localKey = NodeKvHelper::Create(KelsumVersion::V10)->MakeLocalMetadataKey(7, FileId(5, 3));
  EXPECT_TRUE(meta.CreateExternalFileIndex(ConstKeyValue(localKey, stored)).IsEmpty());
}

TEST(MetaKvHelper, TheNewestFormatKeepsNoBasePointerInTheValue) {
  const MetaKvHelper meta;
  const Tuple stored = meta.MakeExternalMetadataValue({}, ExternalFileMetadata{5, 7});
  const Tuple key = NodeKvHelper::Create(KelsumVersion::V11)->MakeKind20Key(FileId(5, 3));
  for (const ConstTuple& value : {ConstTuple(), ConstTuple(stored)}) {
    EXPECT_EQ(meta.GetBasePointer(value).index(), 0u);
    EXPECT_TRUE(meta.CreateExternalFileIndex(ConstKeyValue(key, value)).IsEmpty());
  }
}

TEST(MetaKvHelper, OddValuesDecodeAsThePartsSay) {
  const MetaKvHelper meta;
  Tuple emptyExternal;
  emptyExternal.AppendCompact(TupleElement::Empty()).AppendCompact(TupleElement(Tuple()));
  EXPECT_EQ(meta.ParseExternalMetadata(emptyExternal), ExternalFileMetadata{});

  const MetaLayoutInfo none = meta.ParseLayoutInfo(ConstTuple());
  EXPECT_FALSE(none.layoutPointer.has_value());
  EXPECT_EQ(none.basePointer.index(), 0u);
  EXPECT_EQ(none.externalMetadata, ExternalFileMetadata{});

  // A one-element value gets a filler at 1 and the metadata at 2.
  Tuple value;
  value.AppendCompact(TupleElement::Empty());
  meta.SetFileMetadata(&value, kMetadata);
  ASSERT_EQ(value.Size(), 3u);
  EXPECT_EQ(value.Get(1).GetType(), TupleElementType::Empty);
  EXPECT_EQ(meta.ParseFileMetadata(value), kMetadata);
  // An existing metadata element is replaced in place.
  FileMetadata other = kMetadata;
  other.updateTime = 77;
  meta.SetFileMetadata(&value, other);
  EXPECT_EQ(value.Size(), 3u);
  EXPECT_EQ(meta.ParseFileMetadata(value), other);
}

TEST(MetaKvHelper, ShortValuesRaiseTheTupleIteratorsError) {
  const MetaKvHelper meta;
  Tuple kindOnly;
  kindOnly.AppendCompact(TupleElement(uint8_t{5}));
  Tuple kindOnlyExternal;
  kindOnlyExternal.AppendCompact(TupleElement::Empty()).AppendCompact(TupleElement(kindOnly));
  Tuple twoElements;
  twoElements.AppendCompact(TupleElement::Empty()).AppendCompact(TupleElement::Empty());
  Tuple noTiering;
  noTiering.Append(TupleElement(uint64_t{1})).Append(TupleElement(uint64_t{2})).Append(TupleElement(uint64_t{3}));
  Tuple emptyTiering = noTiering;
  emptyTiering.Append(TupleElement(Tuple()));
  struct Case {
    const char* name;
    std::function<void()> action;
    std::string walked;  // the text of the tuple the missing element was looked for in
  };
  const std::vector<Case> cases = {
      {"external kind without value", [&] { meta.ParseExternalMetadata(kindOnlyExternal); }, "(5)"},
      {"value of one element", [&] { meta.ParseExternalMetadata(kindOnly); }, "(5)"},
      {"metadata of two elements", [&] { meta.ParseFileMetadata(twoElements); }, twoElements.ToString()},
      {"metadata tuple without tiering", [&] { ParseFileMetadataTuple(noTiering); }, noTiering.ToString()},
      {"empty tiering tuple", [&] { ParseFileMetadataTuple(emptyTiering); }, "()"},
      {"empty metadata tuple", [&] { ParseFileMetadataTuple(ConstTuple()); }, "()"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrappedMessageOf<std::out_of_range>(c.action),
              "TupleElementIterator past last element on key: " + c.walked)
        << c.name;
  }
}

TEST(MetaKvHelper, BytesThatAreNoTupleAreRefused) {
  const MetaKvHelper meta;
  const V10::MetaKvHelper v10;
  // A nested tuple whose length runs past the end, and an unknown tag.
  for (const std::string& bytes : {FromHex("0909 0F20 0401"), FromHex("0913")}) {
    const ConstTuple value(bytes);
    ExpectWrapped<KeyValueParseException>([&] { meta.ParseFileMetadata(value); }, kKeyValueParseMessage,
                                          {"MetaKvHelper::ParseFileMetadata", "!value.IsValid()"});
    ExpectWrapped<KeyValueParseException>([&] { meta.ParseExternalMetadata(value); }, kKeyValueParseMessage,
                                          {"MetaKvHelper::ParseExternalMetadata", "!value.IsValid()"});
    ThrownBy<KeyValueParseException>([&] { meta.ParseLayoutInfo(value); });
    ThrownBy<KeyValueParseException>([&] { v10.GetBasePointer(value); });
    ThrownBy<KeyValueParseException>([&] { v10.ParseExternalMetadata(value); });
    Tuple stored(value);
    ThrownBy<KeyValueParseException>([&] { meta.SetFileMetadata(&stored, kMetadata); });
  }
}

TEST(MetaKvHelper, FileMetadataPrintsItsFields) {
  std::ostringstream text;
  text << kMetadata;
  EXPECT_EQ(text.str(), "FileMetadata(size=1, creationTime=2, updateTime=3, TieringData(lastAccessDay=4))");
}

// The file-metadata and layout records of kelsums below V4, as the factories
// of the helpers hand them out for those versions: keys in their own spaces,
// 24 raw value bytes without tiering data, root pointers as whole values and
// GC markers that name only the object.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"
#include "ThrownBy.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::Hex;
using KvHelpersTest::Within;

namespace {

const FileId kFile(5, 3);

Tuple Elements(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

ObjectLayout::Pointer Descriptor() {
  ObjectLayout::Pointer pointer;
  pointer.physId.data[0] = 0xAB;
  pointer.physId.data[15] = 0x01;
  pointer.type = 2;
  pointer.descr.index = 3;
  pointer.descr.headerSize = 640;
  pointer.ver = Version(9, 4);
  return pointer;
}

}  // namespace

TEST(V3FileMetadataKvHelper, KeysLieInTheirOwnSpacesAndValuesAreTheThreeNumbers) {
  const std::unique_ptr<FileMetadataKvHelperBase> helper = FileMetadataKvHelper::Create(KelsumVersion::V3);
  ASSERT_NE(dynamic_cast<V3::FileMetadataKvHelper*>(helper.get()), nullptr);
  const Tuple global = helper->MakeMetadataKey(kFile);
  const Tuple local = helper->MakeLocalMetadataKey(7, kFile);
  EXPECT_EQ(Hex(global),
            Hex(Elements({TupleElement(uint8_t{131}), TupleElement(static_cast<const Version&>(kFile))})));
  EXPECT_EQ(Hex(local), Hex(Elements({TupleElement(uint8_t{133}), TupleElement(uint32_t{7}),
                                      TupleElement(static_cast<const Version&>(kFile))})));
  EXPECT_TRUE(helper->IsGlobalMetadataKey(global));
  EXPECT_FALSE(helper->IsGlobalMetadataKey(local));
  EXPECT_TRUE(helper->IsLocalMetadataKey(local));
  EXPECT_FALSE(helper->IsLocalMetadataKey(global));
  EXPECT_FALSE(helper->IsGlobalMetadataKey(Elements(
      {TupleElement(uint8_t{131}), TupleElement(static_cast<const Version&>(kFile)), TupleElement(uint8_t{1})})));
  EXPECT_EQ(helper->GetNodeId(global), kFile);
  EXPECT_EQ(helper->GetNodeId(local), kFile);
  EXPECT_TRUE(helper->GetMetadataNotificationFilter()(global));
  EXPECT_FALSE(helper->GetMetadataNotificationFilter()(local));
  // A node's local records are their own range: node 7's, not node 8's.
  EXPECT_TRUE(Within(local, helper->MakeLocalMetadataIndexRange(7)));
  EXPECT_FALSE(Within(helper->MakeLocalMetadataKey(8, kFile), helper->MakeLocalMetadataIndexRange(7)));
  EXPECT_TRUE(Within(global, helper->MakeAllNodesRange()));

  const Tuple value = helper->MakeFileMetadataValue(FileMetadata{10, 20, 30, TieringData{40}});
  ASSERT_EQ(value.Size(), 1u);
  const MemRange bytes = value.Get(0).GetMemRange();
  ASSERT_EQ(bytes.Size(), 24u);
  uint64_t numbers[3];
  std::memcpy(numbers, bytes.Data(), sizeof numbers);
  EXPECT_EQ(numbers[0], 10u);
  EXPECT_EQ(numbers[1], 20u);
  EXPECT_EQ(numbers[2], 30u);
  EXPECT_EQ(helper->ParseFileMetadata(value), (FileMetadata{10, 20, 30, TieringData{}})) << "no tiering data";
  for (const Tuple& refused : {Elements({TupleElement(MemRange(bytes.Data(), 23))}),
                               Elements({TupleElement(uint64_t{10}), TupleElement(uint64_t{20})}),
                               Elements({TupleElement(uint64_t{10})})}) {
    EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { helper->ParseFileMetadata(refused); }).thrown)
        << refused.ToString();
  }
  // The bare block, as other clients of the format store it, reads the
  // same; a bare block of another length is refused.
  const std::string raw(bytes.Data(), bytes.Size());
  EXPECT_EQ(helper->ParseFileMetadata(ConstTuple(raw)), (FileMetadata{10, 20, 30, TieringData{}}));
  for (const std::string& refused : {raw.substr(0, 23), raw + std::string(1, '\0'), std::string()}) {
    EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { helper->ParseFileMetadata(ConstTuple(refused)); }).thrown)
        << refused.size();
  }
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { helper->LocalMetadataKeyFromIndex(local); }),
            "Local metadata index not implemented in V3");
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>(
                [&] { helper->CreateLocalMetadataIndex(ConstKeyValue(local, value)); }),
            "Local metadata index not implemented in V3");
  EXPECT_TRUE(
      ThrownBy<KeyValueParseException>([&] { helper->GetNodeId(Elements({TupleElement(uint8_t{2})})); }).thrown);
}

TEST(V3LayoutKvHelper, RootPointersAreWholeValuesAndMarkersNameTheObject) {
  const std::unique_ptr<ObjectLayout::LayoutKvHelperBase> helper =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V3);
  ASSERT_NE(dynamic_cast<ObjectLayout::V3::LayoutKvHelper*>(helper.get()), nullptr);
  const Tuple root = helper->MakeRootPointerKey(kFile);
  EXPECT_EQ(Hex(root), Hex(Elements({TupleElement(uint8_t{2}), TupleElement(uint8_t{1}),
                                     TupleElement(static_cast<const Version&>(kFile))})));
  EXPECT_TRUE(helper->IsActiveLayoutKey(root));
  EXPECT_EQ(helper->GetFileId(root), kFile);
  EXPECT_TRUE(static_cast<ObjectLayout::V3::LayoutKvHelper&>(*helper).GetConflictFilter()(root));

  const Tuple value = helper->MakeRootPointerValue(Descriptor());
  EXPECT_EQ(helper->ParseRootPointer(value), Descriptor());
  EXPECT_FALSE(helper->ParseRootPointer(Tuple()).has_value());
  MetaLayoutInfo info;
  helper->FoldLayoutInfo(root, value, info);
  EXPECT_EQ(info.layoutPointer, Descriptor());

  const Tuple marker = helper->MakeGcMarkerKey(kFile, Descriptor());
  EXPECT_EQ(Hex(marker),
            Hex(Elements({TupleElement(uint8_t{2}), TupleElement(uint8_t{2}), TupleElement(Descriptor().physId)})));
  EXPECT_FALSE(helper->IsActiveLayoutKey(marker));
  EXPECT_FALSE(static_cast<ObjectLayout::V3::LayoutKvHelper&>(*helper).GetConflictFilter()(marker));
  EXPECT_EQ(Hex(helper->MakeGcMarkerValue(Descriptor())),
            Hex(Elements({TupleElement(uint8_t{2}), TupleElement(uint32_t{640})})));
  ObjectLayout::Pointer data = Descriptor();
  data.type = 1;
  EXPECT_EQ(Hex(helper->MakeGcMarkerValue(data)), Hex(Elements({TupleElement(uint8_t{1})})));

  for (const auto& refused : std::initializer_list<std::function<void()>>{
           [&] { helper->MakeBasePointerKey(kFile); },
           [&] { helper->MakeBasePointerValue(ObjectLayout::HttpPointer{"u"}); },
           [&] { helper->MakeExternalMetadataValue(ObjectLayout::NoBasePointer{}, {}); }}) {
    EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(refused),
              "Base root pointer is not supported in kelsum versions V3");
  }
}

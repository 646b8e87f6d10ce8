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

// Checks the V3 record helpers through the interfaces their factories return, so that the version
// alone decides the layout. Expected keys are put together element by element and compared as hex
// with what the helpers build; values are also parsed back. Both tests use the same file id, and
// the layout test takes its pointer from Descriptor. Operations that V3 does not have must fail
// with a fixed message instead of writing a record.
const FileId kFile(5, 3);

// Uses AppendCompact because the tests compare these bytes with the helpers' own keys, so the way
// of appending is part of the expectation.
Tuple Elements(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

// The first and the last of the id bytes are set and differ, so a cut or reversed id would not
// compare equal. Type 2 and header size 640 return in the GC marker value below.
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
  // Confirms that the factory chose the V3 class; without it the checks below would say nothing
  // about V3.
  ASSERT_NE(dynamic_cast<V3::FileMetadataKvHelper*>(helper.get()), nullptr);
  const Tuple global = helper->MakeMetadataKey(kFile);
  const Tuple local = helper->MakeLocalMetadataKey(7, kFile);
  // A global key is 131 and the file id; a local key is 133, the node id and the file id. The cast
  // passes the id to TupleElement as a Version.
  EXPECT_EQ(Hex(global),
            Hex(Elements({TupleElement(uint8_t{131}), TupleElement(static_cast<const Version&>(kFile))})));
  EXPECT_EQ(Hex(local), Hex(Elements({TupleElement(uint8_t{133}), TupleElement(uint32_t{7}),
                                      TupleElement(static_cast<const Version&>(kFile))})));
  EXPECT_TRUE(helper->IsGlobalMetadataKey(global));
  EXPECT_FALSE(helper->IsGlobalMetadataKey(local));
  EXPECT_TRUE(helper->IsLocalMetadataKey(local));
  EXPECT_FALSE(helper->IsLocalMetadataKey(global));
  // The right prefix is not enough: a third element after the file id makes the key something
  // other than a global metadata key.
  EXPECT_FALSE(helper->IsGlobalMetadataKey(Elements(
      {TupleElement(uint8_t{131}), TupleElement(static_cast<const Version&>(kFile)), TupleElement(uint8_t{1})})));
  // Despite its name the method returns the file id, which is the second element of a global key
  // and the third of a local one; node 7 is not what comes back.
  EXPECT_EQ(helper->GetNodeId(global), kFile);
  EXPECT_EQ(helper->GetNodeId(local), kFile);
  EXPECT_TRUE(helper->GetMetadataNotificationFilter()(global));
  EXPECT_FALSE(helper->GetMetadataNotificationFilter()(local));
  // A node's local records are their own range: node 7's, not node 8's.
  EXPECT_TRUE(Within(local, helper->MakeLocalMetadataIndexRange(7)));
  EXPECT_FALSE(Within(helper->MakeLocalMetadataKey(8, kFile), helper->MakeLocalMetadataIndexRange(7)));
  EXPECT_TRUE(Within(global, helper->MakeAllNodesRange()));

  // The value is the bare block, no tuple: size, creation and update time,
  // little-endian, as every client of the format writes it.
  const Tuple value = helper->MakeFileMetadataValue(FileMetadata{10, 20, 30, TieringData{40}});
  const std::string raw(value.Data(), value.DataSize());
  std::string expected(24, '\0');
  expected[0] = 10;
  expected[8] = 20;
  expected[16] = 30;
  EXPECT_EQ(raw, expected);
  // Eight different bytes make the byte order visible, which the small numbers above show only by
  // their position.
  const Tuple big = helper->MakeFileMetadataValue(FileMetadata{0x0102030405060708, 1, 2, {}});
  EXPECT_EQ(std::string(big.Data(), 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(helper->ParseFileMetadata(value), (FileMetadata{10, 20, 30, TieringData{}})) << "no tiering data";
  EXPECT_EQ(helper->ParseFileMetadata(big).size, 0x0102030405060708u);
  // Records of earlier builds of this client, the block as the one byte
  // string of a tuple, read the same; so does a longer bare value, from its
  // first 24 bytes.
  EXPECT_EQ(helper->ParseFileMetadata(Elements({TupleElement(MemRange(raw.data(), raw.size()))})),
            (FileMetadata{10, 20, 30, TieringData{}}));
  EXPECT_EQ(helper->ParseFileMetadata(ConstTuple(raw + std::string(3, '\x7f'))),
            (FileMetadata{10, 20, 30, TieringData{}}));
  // Fewer than 24 bytes do not parse.
  for (const Tuple& refused : {Elements({TupleElement(uint64_t{10}), TupleElement(uint64_t{20})}),
                               Elements({TupleElement(uint64_t{10})}), Tuple()}) {
    EXPECT_TRUE(ThrownBy<KeyValueParseException>([&] { helper->ParseFileMetadata(refused); }).thrown)
        << refused.ToString();
  }
  // One byte short of the 24 is the nearest length that must fail.
  EXPECT_TRUE(
      ThrownBy<KeyValueParseException>([&] { helper->ParseFileMetadata(ConstTuple(raw.substr(0, 23))); }).thrown);
  // The key passed in is a well-formed local key, so the refusal comes from the version and not
  // from bad input.
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { helper->LocalMetadataKeyFromIndex(local); }),
            "Local metadata index not implemented in V3");
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>(
                [&] { helper->CreateLocalMetadataIndex(ConstKeyValue(local, value)); }),
            "Local metadata index not implemented in V3");
  // The first element 2 belongs to neither 131 nor 133, so no file id can be taken from the key.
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
  // The cast to the V3 class is sound because the ASSERT above ended the test for any other type.
  EXPECT_TRUE(static_cast<ObjectLayout::V3::LayoutKvHelper&>(*helper).GetConflictFilter()(root));

  const Tuple value = helper->MakeRootPointerValue(Descriptor());
  EXPECT_EQ(helper->ParseRootPointer(value), Descriptor());
  // An empty value means that there is no pointer and is not a parse failure, so callers must
  // check the optional.
  EXPECT_FALSE(helper->ParseRootPointer(Tuple()).has_value());
  MetaLayoutInfo info;
  // Folding the root record into the info fills layoutPointer with the same pointer that
  // ParseRootPointer returns.
  helper->FoldLayoutInfo(root, value, info);
  EXPECT_EQ(info.layoutPointer, Descriptor());

  // The file id is an argument but leaves no trace in the key, which holds 2, 2 and the physical
  // id. The second element, 2 instead of the root's 1, keeps markers out of the active layout
  // check and the conflict filter.
  const Tuple marker = helper->MakeGcMarkerKey(kFile, Descriptor());
  EXPECT_EQ(Hex(marker),
            Hex(Elements({TupleElement(uint8_t{2}), TupleElement(uint8_t{2}), TupleElement(Descriptor().physId)})));
  EXPECT_FALSE(helper->IsActiveLayoutKey(marker));
  EXPECT_FALSE(static_cast<ObjectLayout::V3::LayoutKvHelper&>(*helper).GetConflictFilter()(marker));
  EXPECT_EQ(Hex(helper->MakeGcMarkerValue(Descriptor())),
            Hex(Elements({TupleElement(uint8_t{2}), TupleElement(uint32_t{640})})));
  // The header size is still 640 here, but a marker for type 1 stores the type alone; for type 2
  // the size follows it.
  ObjectLayout::Pointer data = Descriptor();
  data.type = 1;
  EXPECT_EQ(Hex(helper->MakeGcMarkerValue(data)), Hex(Elements({TupleElement(uint8_t{1})})));

  // Each lambda has a type of its own, so std::function gives the list one element type. All three
  // calls, the external metadata value included, end in the same message about base root pointers.
  for (const auto& refused : std::initializer_list<std::function<void()>>{
           [&] { helper->MakeBasePointerKey(kFile); },
           [&] { helper->MakeBasePointerValue(ObjectLayout::HttpPointer{"u"}); },
           [&] { helper->MakeExternalMetadataValue(ObjectLayout::NoBasePointer{}, {}); }}) {
    EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(refused),
              "Base root pointer is not supported in kelsum versions V3");
  }
}

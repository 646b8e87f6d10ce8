// Layout reading over real objects: layout objects stored through the store
// actor (the in-memory store and the S3 store against the S3 server), root
// pointers in the client's metadata store on LMDB, descriptors read through
// the descriptor cache and the object-store face.
#include "BlockStore/LogStore/Helpers/LayoutReadHelper.h"

#include <cstring>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "LogStoreTestSupport.h"

namespace BlockStore {
namespace {

using logstore_test::LayoutFixture;
using logstore_test::StoreKind;
using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

const FileId kFile(41, 7);

boost::uuids::uuid DataId(uint8_t seed) {
  boost::uuids::uuid id{};
  id.data[0] = 0xDA;
  id.data[15] = seed;
  return id;
}

Pointer DataAt(uint8_t seed) {
  return Pointer::MakeData(DataId(seed), {1000u + seed, 50u + seed}, Version(7, seed));
}

size_t RegionSize(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors) {
  size_t size = ObjectLayout::ObjectSerializer::kHeaderSize;
  for (const Descriptor& descriptor : descriptors) {
    size += descriptor.GetSerializedSize();
  }
  return size;
}

std::vector<uint32_t> Indices(const std::vector<BlockLayout>& layouts) {
  std::vector<uint32_t> indices;
  for (const BlockLayout& layout : layouts) {
    indices.push_back(layout.blockIndex);
  }
  return indices;
}

GetRequest Request(uint32_t first, uint32_t end, uint32_t count = 0) {
  GetRequest request;
  request.id = ExtendedObjectId(kFile);
  request.interval = {first, end};
  request.blockCount = count;
  return request;
}

class LayoutReadHelperTest : public LayoutFixture {
 protected:
  /// Three level-1 descriptors under a level-2 root, all four in one object:
  ///   leaf 0 (blocks 0..127):   slots 0 and 5 (holes 1..4)
  ///   leaf 1 (blocks 128..255): slot 0
  ///   leaf 2 (blocks 256..383): slots 0, 1 and 3 (slot 2 an existing hole)
  /// The root's third slot is its last: blocks past leaf 2's last slot end
  /// the layout.
  Pointer PutTwoLevelTree() {
    Descriptor leaf0(1, kFile, 0);
    leaf0.SetPointer(0, DataAt(0));
    leaf0.SetPointer(5, DataAt(5));
    Descriptor leaf1(1, kFile, 128);
    leaf1.SetPointer(0, DataAt(128));
    Descriptor leaf2(1, kFile, 256);
    leaf2.SetPointer(0, DataAt(200));
    leaf2.SetPointer(1, DataAt(201));
    leaf2.SetPointer(3, DataAt(203));
    ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors = {leaf0, leaf1, leaf2, Descriptor(2, kFile, 0)};
    const uint32_t headerSize = static_cast<uint32_t>(RegionSize(descriptors) + 3 * 24);
    // The root's slots name the object it lies in, which gets its id only
    // when stored: ids are drawn first, then the object is written.
    const boost::uuids::uuid id = random_();
    for (uint32_t slot = 0; slot < 3; ++slot) {
      descriptors[3].SetPointer(slot, Pointer::MakeDescriptor(id, {slot, headerSize}, Version()));
    }
    MutableBuffer object;
    uint32_t dataOffset = 0;
    ObjectLayout::ObjectSerializer::Serialize(ObjectLayout::SerializationContext(KelsumVersion::V11), descriptors,
                                              std::vector<MemRange>{}, &object, 0, &dataOffset);
    EXPECT_EQ(dataOffset, headerSize);
    PutRaw(id, object.GetRange());
    return Pointer::MakeDescriptor(id, {3, headerSize}, Version());
  }

  LayoutInfo Root(const Pointer& root) {
    LayoutInfo info;
    info.rootPointer = root;
    return info;
  }

  BlockLayout Read(const LayoutInfo& info, uint32_t block, bool* endOfLayout) {
    return LayoutReadHelper::ReadBlockLayout(info, block, endOfLayout, &context_, ObjectStoreRetryStrategy::NoRetry);
  }
};

TEST_P(LayoutReadHelperTest, DataRootNilRootAndNoLayout) {
  const LayoutInfo data = Root(DataAt(9));
  bool end = true;
  EXPECT_EQ(Read(data, 0, &end), (BlockLayout{0, DataId(9), 1009, 59, Version(7, 9)}));
  EXPECT_FALSE(end);
  EXPECT_EQ(Read(data, 1, &end), BlockLayout());
  EXPECT_TRUE(end);

  for (bool before : {false, true}) {
    end = before;
    EXPECT_EQ(Read(Root(Pointer::MakeNil(Version(1, 1))), 3, &end), BlockLayout());
    EXPECT_EQ(end, before);
    EXPECT_EQ(Read(LayoutInfo(), 3, &end), BlockLayout());
    EXPECT_EQ(end, before);
  }
  end = false;
  EXPECT_EQ(Read(Root(Pointer()), 0, &end), BlockLayout());
  EXPECT_TRUE(end);
  EXPECT_TRUE(LayoutReadHelper::ReadBlockLayouts(LayoutInfo(), Request(0, 100), &context_).empty());
}

TEST_P(LayoutReadHelperTest, BasePointerFilesAreReadAtBlockStrides) {
  LayoutInfo info;
  info.basePointer = ObjectLayout::HttpPointer{"sealed"};
  info.fileSize = 10000;
  bool end = false;
  EXPECT_EQ(Read(info, 2, &end), (BlockLayout{2, boost::uuids::uuid{}, 8192, 1808, Version()}));
  EXPECT_FALSE(end);
  EXPECT_EQ(Read(info, 3, &end), BlockLayout());
  EXPECT_TRUE(end);
  EXPECT_EQ(Indices(LayoutReadHelper::ReadBlockLayouts(info, Request(0, 100), &context_)),
            (std::vector<uint32_t>{0, 1, 2}));

  info.rootPointer = DataAt(1);
  EXPECT_THROW(Read(info, 0, &end), NotImplementedException);
  try {
    LayoutReadHelper::ReadBlockLayoutBasePointer(ObjectLayout::NoBasePointer(), 100, 0, nullptr);
    FAIL();
  } catch (const UnsupportedLayoutFeatureException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Unknown base pointer type: 0");
  }
}

TEST_P(LayoutReadHelperTest, TreeWalkFindsBlocksHolesAndTheEnd) {
  const LayoutInfo info = Root(PutTwoLevelTree());
  struct Case {
    uint32_t block;
    BlockLayout layout;
    bool end;
  };
  const Case cases[] = {
      {0, {0, DataId(0), 1000, 50, Version(7, 0)}, false},
      {5, {5, DataId(5), 1005, 55, Version(7, 5)}, false},
      {3, {}, false},    // a hole inside leaf 0
      {200, {}, false},  // past leaf 1's one slot, decided at the root
      {257, {257, DataId(201), 1201, 251, Version(7, 201)}, false},
      {258, {}, false},  // leaf 2's existing empty slot
      {260, {}, true},   // past leaf 2's last slot
      {400, {}, true},   // past the root's last slot
      {4000000000u, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    bool end = !c.end;
    EXPECT_EQ(Read(info, c.block, &end), c.layout);
    EXPECT_EQ(end, c.end);
  }
  // All four descriptors came with one read of the object.
  EXPECT_EQ(performance_.layoutReads, 1u);
  EXPECT_EQ(performance_.layoutMisses, 1u);
  EXPECT_GT(performance_.layoutHits, 10u);
  EXPECT_EQ(cache_.Size(), 4u);
}

TEST_P(LayoutReadHelperTest, RequestLayoutsStopAtTheEndAndSkipHoles) {
  CreateFile(kFile, 1 << 20);
  manager_.SetLayoutRoot(kFile, PutTwoLevelTree());
  const RequestLayout request = LayoutReadHelper::ReadRequestLayout(Request(0, 1000), &context_);
  EXPECT_EQ(Indices(request.layouts), (std::vector<uint32_t>{0, 5, 128, 256, 257, 259}));
  EXPECT_EQ(request.basePointer.index(), 0u);
  // On an actor, as the log store reads, each object read is an awaited
  // call; a fresh cache makes the walk read the object again.
  cache_.Clear();
  RequestLayout onActor;
  RunInActor([&] { onActor = LayoutReadHelper::ReadRequestLayout(Request(0, 1000), &context_); });
  EXPECT_EQ(onActor.layouts, request.layouts);
  EXPECT_EQ(performance_.layoutReads, 2u);

  const LayoutInfo info = Root(*manager_.GetLayoutInfo(kFile, ExtendedObjectId::kNoSnapshot).layoutPointer);
  struct Case {
    uint32_t first, end, count;
    std::vector<uint32_t> blocks;
  };
  const Case cases[] = {
      {0, 1000, 0, {0, 5, 128, 256, 257, 259}},
      {5, 1000, 2, {5}},
      {5, 129, 0, {5, 128}},
      {300, 300, 0, {}},
      {301, 300, 5, {}},
      // A count that reaches the very end of the block-id range is cut to
      // the bound; summed in 32 bits it wrapped to 0 and read nothing.
      {5, 1000, 0xFFFFFFFBu, {5, 128, 256, 257, 259}},
      {0, 1000, 0xFFFFFFFFu, {0, 5, 128, 256, 257, 259}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.count));
    EXPECT_EQ(Indices(LayoutReadHelper::ReadBlockLayouts(info, Request(c.first, c.end, c.count), &context_)),
              c.blocks);
  }
  // Past the block-id range there is no such request.
  for (const uint32_t count : {0xFFFFFFFCu, 0xFFFFFFFFu}) {
    EXPECT_THROW(LayoutReadHelper::ReadBlockLayouts(info, Request(5, 1000, count), &context_),
                 InvalidArgumentException);
  }

  BlockVersionRequest versions;
  versions.id = kFile;
  versions.entries = {{257, Version()}, {3, Version(1, 1)}, {0, Version()}};
  LayoutReadHelper::ReadBlockVersions(&versions, &context_, ObjectStoreRetryStrategy::NoRetry);
  EXPECT_EQ(versions.entries,
            (std::vector<BlockVersion>{{257, Version(7, 201)}, {3, Version()}, {0, Version(7, 0)}}));
}

// A damaged or missing object never crashes the walk: its descriptor is
// empty, and the walk reports the broken chain with the path it took.
TEST_P(LayoutReadHelperTest, DamagedObjectsBreakTheChainWithItsPath) {
  Descriptor leaf(1, kFile, 0);
  leaf.SetPointer(0, DataAt(1));
  const ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors = {leaf};
  MutableBuffer good;
  uint32_t dataOffset = 0;
  ObjectLayout::ObjectSerializer::Serialize(ObjectLayout::SerializationContext(KelsumVersion::V11), descriptors,
                                            std::vector<MemRange>{MemRange("block", 5)}, &good, 0, &dataOffset);
  struct Case {
    const char* name;
    size_t at;  // byte to change, or the length to keep
    bool truncate;
    uint32_t index;
    bool store;
  };
  const Case cases[] = {
      {"signature", 1, false, 0, true},    {"digest", 14, false, 0, true},     {"region", 40, false, 0, true},
      {"short object", 60, true, 0, true}, {"empty object", 0, true, 0, true}, {"index", 0, false, 1, true},
      {"missing", 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutableBuffer object = good;
    if (c.truncate) {
      object.SetBufferSize(c.at);
    } else if (c.at != 0) {
      object.Data()[c.at] ^= 0x5A;
    }
    const boost::uuids::uuid id = random_();
    if (c.store) {
      PutRaw(id, object.GetRange());
    }
    const Pointer root = Pointer::MakeDescriptor(id, {c.index, dataOffset}, Version());
    try {
      Read(Root(root), 0, nullptr);
      ADD_FAILURE() << "read a broken layout";
    } catch (const BrokenLayoutException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), "Broken descriptor layout chain detected");
      const auto* details = dynamic_cast<const ExceptionDetails*>(&error);
      ASSERT_NE(details, nullptr);
      const std::vector<std::string> arguments(details->AdditionalArguments().begin(),
                                               details->AdditionalArguments().end());
      ASSERT_EQ(arguments.size(), 6u);
      EXPECT_EQ(arguments[0], "opId=");
      EXPECT_EQ(arguments[1], "17");
      EXPECT_EQ(arguments[2], "blockId=");
      EXPECT_EQ(arguments[3], "0");
      EXPECT_EQ(arguments[4], "layoutPath=");
      std::ostringstream rootText;
      rootText << root;
      EXPECT_EQ(arguments[5], "[{" + rootText.str() + ", empty descr}]");
    }
  }
  EXPECT_EQ(cache_.Size(), 1u);  // the object whose index was wrong parsed
}

TEST_P(LayoutReadHelperTest, HealingGetsTheObjectsThatDoNotParse) {
  // A layout-2 object of kelsum version 7 does not parse under the current
  // context; the strategy below re-reads it with the version-7 context and
  // caches what it finds, as a healer does, and reports that nothing needs
  // writing.
  Descriptor leaf(1, kFile, 0);
  leaf.SetPointer(0, DataAt(4));
  MutableBuffer object;
  uint32_t dataOffset = 0;
  ObjectLayout::ObjectSerializer::Serialize(ObjectLayout::SerializationContext(KelsumVersion::V7), {leaf},
                                            std::vector<MemRange>{}, &object, 0, &dataOffset);
  const boost::uuids::uuid id = random_();
  PutRaw(id, object.GetRange());
  const Pointer root = Pointer::MakeDescriptor(id, {0, dataOffset}, Version());

  int prepared = 0;
  HealingStrategy strategy;
  strategy.name = "Reread";
  strategy.kelsumVersion = KelsumVersion::V7;
  strategy.prepare = [&](const Pointer& pointer, Layout::ManagerContext* context, ObjectStoreRetryStrategy retry) {
    ++prepared;
    MutableBuffer head(pointer.descr.headerSize);
    ReadPhysicalObject(pointer, &head, context, retry);
    ObjectLayout::ObjectSerializer::LayoutDescriptors found;
    ObjectLayout::ObjectSerializer::Deserialize(ObjectLayout::SerializationContext(KelsumVersion::V7),
                                                head.GetRange(), &found, 0);
    LayoutReadHelper::CacheDescriptors(pointer.physId, found, context);
    return HealingData();
  };
  strategy.heal = [](const Pointer&, Layout::ManagerContext*, const HealingData&, ObjectStoreRetryStrategy) {
    return HealingResult("not reached");
  };

  EXPECT_THROW(Read(Root(root), 0, nullptr), BrokenLayoutException);
  EXPECT_EQ(prepared, 0);
  context_.healingStrategy = strategy;
  EXPECT_EQ(Read(Root(root), 0, nullptr), (BlockLayout{0, DataId(4), 1004, 54, Version(7, 4)}));
  EXPECT_EQ(prepared, 1);

  // A strategy that cannot help: the failure is logged, the chain is broken.
  cache_.Clear();
  strategy.prepare = [&](const Pointer&, Layout::ManagerContext*, ObjectStoreRetryStrategy) {
    ++prepared;
    return HealingData();
  };
  context_.healingStrategy = strategy;
  LogCapture capture("LogStore");
  EXPECT_THROW(Read(Root(root), 0, nullptr), BrokenLayoutException);
  EXPECT_EQ(capture.Count("[17] Descriptor healing failed, physId=" + boost::uuids::to_string(id) +
                          ", index=0, error=Healing strategy not applicable"),
            1)
      << capture.Joined();
}

TEST_P(LayoutReadHelperTest, PhysicalReadsAnswerWhatTheObjectHolds) {
  const std::string bytes(5000, 'q');
  const boost::uuids::uuid id = random_();
  PutRaw(id, MemRange(bytes.data(), bytes.size()));
  MutableBuffer buffer(12288);
  const MemRange read = ReadPhysicalObject(Pointer::MakeDescriptor(id, {0, 12288}, Version()), &buffer, &context_,
                                           ObjectStoreRetryStrategy::NoRetry);
  EXPECT_EQ(read.Data(), buffer.Data());
  EXPECT_EQ(std::string(read.Data(), read.Size()), bytes);
  EXPECT_EQ(accessor_->gets.load(), 1);
}

TEST(LayoutReadRangesTest, DescriptorRegionOfAnObject) {
  const KeyStackVersion saved = CurrentKeyStackVersion().load();
  CurrentKeyStackVersion() = KeyStackV3;
  Descriptor leaf(1, kFile, 0);
  leaf.SetPointer(0, DataAt(1));
  MutableBuffer object;
  const ObjectLayout::SerializationContext context(KelsumVersion::V11);
  ObjectLayout::ObjectSerializer::Serialize(context, {leaf}, std::vector<MemRange>{MemRange("data", 4)}, &object, 0,
                                            nullptr);
  ObjectLayout::ObjectSerializer::ObjectHeader header;
  ObjectLayout::ObjectSerializer::Deserialize(object.GetRange(), &header, 0);
  const MemRange region = LayoutReadHelper::GetDescriptorsRange(object.GetRange(), header);
  EXPECT_EQ(region.Data(), object.Data() + 32);
  EXPECT_EQ(region.Size(), header.dataOffset - 32u);
  EXPECT_EQ(LayoutReadHelper::DeserializeDescriptors(context, object.GetRange(), header),
            (ObjectLayout::ObjectSerializer::LayoutDescriptors{leaf}));

  for (const uint32_t dataOffset : {31u, static_cast<uint32_t>(object.Size() + 1)}) {
    ObjectLayout::ObjectSerializer::ObjectHeader bad = header;
    bad.dataOffset = dataOffset;
    try {
      LayoutReadHelper::GetDescriptorsRange(object.GetRange(), bad);
      ADD_FAILURE() << dataOffset;
    } catch (const InvalidArgumentException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), "Invalid header.dataOffset value");
    }
  }
  EXPECT_THROW(LayoutReadHelper::DeserializeDescriptors(context, MemRange(object.Data(), 40), header),
               std::out_of_range);
  CurrentKeyStackVersion() = saved;
}

INSTANTIATE_TEST_SUITE_P(Stores, LayoutReadHelperTest,
                         testing::Values(StoreKind::Memory, StoreKind::S3, StoreKind::SchedulerOverMemory),
                         logstore_test::KindName);

}  // namespace
}  // namespace BlockStore

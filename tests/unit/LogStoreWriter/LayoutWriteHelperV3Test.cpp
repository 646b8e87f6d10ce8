// The layout writer of format 3 and below on the prepared layouts it
// publishes: its trees never skip a level, so growing a root adds one
// descriptor per level above the copied old root, and a single-block file
// keeps its block in a level-1 descriptor of the new object. The current
// writer's answers to the same starting points are beside them.
#include "BlockStore/LogStore/Writer/V3/LayoutWriteHelperV3.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BlockStore/LogStore/Writer/LayoutWriteHelper.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"

namespace {

using BlockStore::PendingLayout;
using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

const FileId kFile(40, 2);
constexpr uint32_t kNode = 2;

boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  id.data[0] = seed;
  id.data[15] = 0x33;
  return id;
}

const boost::uuids::uuid kOld = Id(1);
const boost::uuids::uuid kNew = Id(2);

/// What the file looks like before the write: its root, and the
/// descriptors an earlier operation prepared for it.
struct Start {
  Pointer root;
  std::vector<Descriptor> descriptors;  // of object kOld, by index
};

Start NewFile() { return Start{Pointer::MakeNil(Version()), {}}; }

Start SingleBlockFile() { return Start{Pointer::MakeData(kOld, {100, 1030}, Version(kNode, 3)), {}}; }

Start Level1Root() {
  Descriptor root(1, kFile, 0);
  root.SetPointer(0, Pointer::MakeData(kOld, {200, 1030}, Version(kNode, 3)));
  root.SetPointer(1, Pointer::MakeData(kOld, {1230, 1030}, Version(kNode, 3)));
  return Start{Pointer::MakeDescriptor(kOld, {0, 200}, Version(kNode, 3)), {root}};
}

/// The descriptors of the new object (by index), its root and the markers.
struct Written {
  std::vector<Descriptor> descriptors;
  Pointer root;
  std::vector<Pointer> markers;
};

using Prepare = MemRange (*)(const boost::uuids::uuid&, BlockStore::PutRequest*, MutableBuffer*,
                             BlockStore::Layout::ManagerContext*);

Written Write(Prepare prepare, const Start& start, uint32_t block) {
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  CurrentKeyStackVersion() = MakeKeyStackVersion(KelsumVersion::V11);
  BlockStore::BlockBuffer::SetBlockDataSize(4096);
  static const Logger logger("LayoutWriteHelperV3Test");
  BlockStore::DescriptorCache cache(16);
  BlockStore::LogStorePerformance performance;
  PendingLayout pending;
  pending.rootPointer = start.root;
  for (size_t i = 0; i < start.descriptors.size(); ++i) {
    pending.pendingDescriptors->emplace(ObjectLayout::DescriptorId{kOld, static_cast<uint32_t>(i)},
                                        std::make_shared<const Descriptor>(start.descriptors[i]));
  }
  BlockStore::Layout::ManagerContext context;
  context.logger = &logger;
  context.descriptorCache = &cache;
  context.pendingLayout = &pending;
  context.nodeId = kNode;
  context.performance = &performance;
  BlockStore::PutRequest request;
  request.id = BlockStore::ExtendedObjectId(kFile);
  request.blocks.emplace_back(block, BlockStore::BlockBuffer(std::string("data")));
  MutableBuffer buffer;
  prepare(kNew, &request, &buffer, &context);
  Written written;
  written.descriptors.resize(pending.addedDescriptors.size());
  for (const auto& [id, descriptor] : pending.addedDescriptors) {
    EXPECT_EQ(id.physId, kNew);
    written.descriptors.at(id.index) = *descriptor;
  }
  written.root = pending.rootPointer;
  for (const auto& [pointer, file] : pending.gcMarkers) {
    written.markers.push_back(pointer);
  }
  EXPECT_EQ(request.blockVersions.size(), 1u);
  EXPECT_EQ(request.blockVersions.at(0).version, written.root.ver);
  EXPECT_EQ(written.root.ver, Version(kNode, start.root.ver.GetCounter() + 1));
  return written;
}

/// "level@start" per descriptor in object order.
std::vector<std::string> Shape(const Written& written) {
  std::vector<std::string> shape;
  for (const Descriptor& descriptor : written.descriptors) {
    shape.push_back(std::to_string(descriptor.Level()) + "@" + std::to_string(descriptor.StartBlockId()));
  }
  return shape;
}

TEST(LayoutWriteHelperV3Test, EveryLevelAWriteAddsIsADescriptorOfItsOwn) {
  struct Case {
    const char* name;
    Start start;
    uint32_t block;
    std::vector<std::string> v3Shape;
    uint32_t v3Root;
    std::vector<std::string> currentShape;
  };
  const std::vector<Case> cases = {
      {"block 5 of a new file", NewFile(), 5, {"1@0"}, 0, {"1@0"}},
      {"block 200 of a new file", NewFile(), 200, {"2@0", "1@128"}, 0, {"2@0", "1@128"}},
      {"block 200 of a single-block file", SingleBlockFile(), 200, {"1@0", "2@0", "1@128"}, 1, {"2@0", "1@128"}},
      {"block 20000 of a file with a level-1 root",
       Level1Root(),
       20000,
       {"1@0", "2@0", "3@0", "2@16384", "1@19968"},
       2,
       {"3@0", "2@16384", "1@19968"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written v3 = Write(&BlockStore::LayoutWriteHelperV3::PrepareObject, c.start, c.block);
    EXPECT_EQ(Shape(v3), c.v3Shape);
    ASSERT_EQ(v3.root.type, Pointer::Descriptor);
    EXPECT_EQ(v3.root.descr.index, c.v3Root);
    EXPECT_TRUE(v3.markers.empty());
    const Descriptor& leaf = v3.descriptors.back();
    EXPECT_EQ(leaf.GetPointerForBlock(c.block).physId, kNew);

    const Written current = Write(&BlockStore::LayoutWriteHelper::PrepareObject, c.start, c.block);
    EXPECT_EQ(Shape(current), c.currentShape);
    EXPECT_EQ(current.root.descr.index, 0u) << "the current writer's root is always first";
  }
  // The V3 writer keeps a single-block file's block in its own new level-1
  // descriptor; every level above points into the new object.
  const Written grown = Write(&BlockStore::LayoutWriteHelperV3::PrepareObject, SingleBlockFile(), 200);
  EXPECT_EQ(grown.descriptors[0].GetPointer(0), SingleBlockFile().root);
  EXPECT_EQ(grown.descriptors[1].GetPointer(0).physId, kNew);
  EXPECT_EQ(grown.descriptors[1].GetPointer(0).descr.index, 0u);
}

TEST(LayoutWriteHelperV3Test, RewritingASingleBlockFileMarksTheWholeOldPointer) {
  for (const Prepare prepare : {&BlockStore::LayoutWriteHelperV3::PrepareObject,
                                static_cast<Prepare>(&BlockStore::LayoutWriteHelper::PrepareObject)}) {
    const Written written = Write(prepare, SingleBlockFile(), 0);
    EXPECT_EQ(written.root.type, Pointer::Data);
    EXPECT_EQ(written.root.physId, kNew);
    EXPECT_EQ(written.markers, std::vector<Pointer>{SingleBlockFile().root});
  }
}

}  // namespace

// The objects the log store writes, read back from the bucket with the layout
// format and no help from the log store: one object per put block holding
// the copied root-to-block path, root pointers and block versions in the
// metadata store, and a GC marker for every pointer a change makes
// unreachable.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LogStoreTestSupport.h"
#include "ThrownBy.h"

namespace {

using logstore_test::LogStoreFixture;
using logstore_test::StoredObject;
using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

// Two files kept apart by id, so a test can show that work or damage on one leaves the other
// readable.
const FileId kFile(100, 1);
const FileId kOther(101, 1);

// Each test starts with a log store already running, then checks two views of the same state: what
// the store answers through Read, and what ReadStored, Root and Markers find in the bucket and the
// metadata store.
class LogStoreLayoutTest : public LogStoreFixture {
 protected:
  void SetUp() override { Start(); }

  /// The descriptor a pointer into the bucket names.
  Descriptor DescriptorAt(const Pointer& pointer) {
    // Only for pointers of type Descriptor, since it reads the descr part. The object is fetched
    // anew on each call, and an index past the end is first reported and then thrown by at(),
    // which ends the test.
    const StoredObject object = ReadStored(pointer.physId);
    EXPECT_LT(pointer.descr.index, object.descriptors.size());
    return object.descriptors.at(pointer.descr.index);
  }

  /// The bytes the log store reports it has written.
  uint64_t BytesWritten() {
    return CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).bytesWritten;
  }

  std::set<boost::uuids::uuid> MarkedObjects() {
    std::set<boost::uuids::uuid> marked;
    for (const auto& [physId, marker] : Markers()) {
      marked.insert(physId);
    }
    return marked;
  }
};

// One block needs no tree above it, so the root points straight at the data. The object still
// carries a level-1 descriptor, which lets a later, larger tree adopt this block without rewriting
// it.
TEST_F(LogStoreLayoutTest, TheFirstBlockOfANewFileIsASingleBlockObjectWhoseRootIsItsDataPointer) {
  const auto versions = Put(kFile, 0, "first");
  const Pointer root = Root(kFile);
  ASSERT_EQ(root.type, Pointer::Data);
  EXPECT_EQ(root.ver, Version(logstore_test::kNode, 1));
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version, root.ver);

  const StoredObject object = ReadStored(root.physId);
  ASSERT_EQ(object.descriptors.size(), 1u);
  const Descriptor& leaf = object.descriptors[0];
  EXPECT_EQ(leaf.Level(), 1);
  EXPECT_EQ(leaf.LogicalId(), kFile);
  ASSERT_EQ(leaf.PointerCount(), 1u);
  const Pointer slot = leaf.GetPointer(0);
  EXPECT_EQ(slot.physId, root.physId);
  EXPECT_EQ(slot.data.offset, object.dataOffset);
  // The stored size counts the aux area as well as the text; the 5 is the length of "first".
  EXPECT_EQ(slot.data.size, BlockStore::BlockBuffer::kAuxBufferSize + 5);
  EXPECT_EQ(root.data.offset, slot.data.offset);
  EXPECT_EQ(root.data.size, slot.data.size);
  // The object ends with the aux area and the data.
  EXPECT_EQ(object.bytes.size(), object.dataOffset + slot.data.size);
  EXPECT_EQ(object.bytes.substr(object.bytes.size() - 5), "first");
  // Asking for ten blocks returns just the one that was written: holes are left out of the map,
  // not returned as empty strings.
  EXPECT_EQ(Read(kFile, 10), (std::map<uint32_t, std::string>{{0, "first"}}));
  EXPECT_TRUE(Markers().empty());
}

TEST_F(LogStoreLayoutTest, GrowingASingleBlockFileKeepsItsOldBlockWhereItIs) {
  struct Case {
    uint32_t block;
    uint8_t rootLevel;
  };
  // A level-1 descriptor spans 128 blocks and a level-2 one 128 * 128 = 16384. Block 5 therefore
  // fits under level 1, 200 needs level 2 and 20000 needs level 3.
  for (const Case& c : {Case{5, 1}, Case{200, 2}, Case{20000, 3}}) {
    SCOPED_TRACE(c.block);
    // Each case gets its own file (1005, 1200, 21000), so every tree grows from a single block and
    // the version counter below is 2 each time.
    const FileId file(1000 + c.block, 1);
    Put(file, 0, "zero");
    const Pointer single = Root(file);
    Put(file, c.block, "far");
    const Pointer root = Root(file);
    ASSERT_EQ(root.type, Pointer::Descriptor);
    EXPECT_EQ(root.descr.index, 0u);
    EXPECT_EQ(root.ver.GetCounter(), 2u);
    const Descriptor top = DescriptorAt(root);
    EXPECT_EQ(top.Level(), c.rootLevel);
    // Slot 0 covers block 0 at every depth. With a level-3 root it leads directly to the old
    // level-1 descriptor, with no level 2 in between.
    const Pointer first = top.GetPointer(0);
    if (c.rootLevel == 1) {
      // The old data pointer, unchanged.
      EXPECT_EQ(first, single);
    } else {
      // The level-1 descriptor at index 0 of the old object.
      EXPECT_EQ(first.type, Pointer::Descriptor);
      EXPECT_EQ(first.physId, single.physId);
      EXPECT_EQ(first.descr.index, 0u);
      // In a single-block object the data begins where the descriptors end, so the old data offset
      // is also the header size a reader needs to fetch them.
      EXPECT_EQ(first.descr.headerSize, single.data.offset);
    }
    EXPECT_EQ(Read(file, c.block + 1), (std::map<uint32_t, std::string>{{0, "zero"}, {c.block, "far"}}));
  }
  EXPECT_TRUE(Markers().empty()) << "nothing became unreachable";
}

TEST_F(LogStoreLayoutTest, ARootThatGrowsTwoLevelsPointsAtTheOldRootAndLaterWritesFillTheGap) {
  Put(kFile, 0, "a");
  // The second block turns the data root into a level-1 descriptor root, which is what the next
  // write has to carry over.
  Put(kFile, 1, "b");
  const Pointer level1Root = Root(kFile);
  Put(kFile, 20000, "c");
  const Pointer root = Root(kFile);
  const StoredObject grown = ReadStored(root.physId);
  ASSERT_EQ(grown.descriptors.size(), 3u);
  EXPECT_EQ(grown.descriptors[0].Level(), 3);
  EXPECT_EQ(grown.descriptors[1].Level(), 2);
  // 20000 / 16384 is 1, so the level-2 descriptor starts at 16384. 20000 / 128 is 156, so the leaf
  // starts at 156 * 128 = 19968, and the block sits in its slot 20000 - 19968 = 32.
  EXPECT_EQ(grown.descriptors[1].StartBlockId(), 16384u);
  EXPECT_EQ(grown.descriptors[2].Level(), 1);
  EXPECT_EQ(grown.descriptors[2].StartBlockId(), 19968u);
  EXPECT_EQ(grown.descriptors[2].GetPointer(32).physId, root.physId);
  Pointer old = level1Root;
  // A pointer inside the tree carries no version, unlike the root held in the metadata store, so
  // the version is cleared before the two are compared.
  old.ver = Version();
  EXPECT_EQ(grown.descriptors[0].GetPointer(0), old);

  // A block below 128 now needs the missing level 2 between them.
  Put(kFile, 5, "d");
  const Pointer filled = Root(kFile);
  const StoredObject gap = ReadStored(filled.physId);
  ASSERT_EQ(gap.descriptors.size(), 3u);
  EXPECT_EQ(gap.descriptors[0].Level(), 3);
  EXPECT_EQ(gap.descriptors[1].Level(), 2);
  EXPECT_EQ(gap.descriptors[1].StartBlockId(), 0u);
  EXPECT_EQ(gap.descriptors[2].Level(), 1);
  // Descriptors lie in root-to-leaf order within the new object: the root's slot 0 names index 1
  // of the same object, and that one's slot 0 names index 2.
  EXPECT_EQ(gap.descriptors[0].GetPointer(0).descr.index, 1u);
  EXPECT_EQ(gap.descriptors[0].GetPointer(0).physId, filled.physId);
  EXPECT_EQ(gap.descriptors[1].GetPointer(0).descr.index, 2u);
  // The copied level-1 descriptor keeps blocks 0 and 1 where they were.
  EXPECT_EQ(gap.descriptors[2].GetPointer(1), DescriptorAt(level1Root).GetPointer(1));
  EXPECT_EQ(Read(kFile, 20001), (std::map<uint32_t, std::string>{{0, "a"}, {1, "b"}, {5, "d"}, {20000, "c"}}));
}

TEST_F(LogStoreLayoutTest, AnOverwriteCopiesOnlyThePathAndMarksTheReplacedBlock) {
  // With 128 blocks to a leaf, these fall into leaves 0, 1 and 2 under one level-2 root, so
  // overwriting block 130 touches the middle leaf alone.
  for (uint32_t block : {3u, 130u, 300u}) {
    Put(kFile, block, "v1-" + std::to_string(block));
  }
  const Pointer before = Root(kFile);
  // Taken before the overwrite, because afterwards the current root no longer leads to this
  // pointer.
  const Pointer oldBlock = DescriptorAt(DescriptorAt(before).GetPointerForBlock(130)).GetPointerForBlock(130);
  Put(kFile, 130, "v2");
  const Pointer root = Root(kFile);
  const StoredObject object = ReadStored(root.physId);
  ASSERT_EQ(object.descriptors.size(), 2u) << "the root and the one leaf on the path";
  // The other leaves stay where they are.
  EXPECT_EQ(object.descriptors[0].GetPointerForBlock(3), DescriptorAt(before).GetPointerForBlock(3));
  EXPECT_EQ(object.descriptors[0].GetPointerForBlock(300), DescriptorAt(before).GetPointerForBlock(300));
  const auto markers = Markers();
  // The old root descriptor is replaced too, but it shares its object with block 300, whose leaf
  // and data are still in use, so that object gets no marker.
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers.begin()->first, oldBlock.physId);
  EXPECT_EQ(markers.begin()->second.file, kFile);
  EXPECT_TRUE(markers.begin()->second.data);
  EXPECT_EQ(Read(kFile, 400), (std::map<uint32_t, std::string>{{3, "v1-3"}, {130, "v2"}, {300, "v1-300"}}));
}

TEST_F(LogStoreLayoutTest, APutOfSeveralBlocksIsOneObjectPerBlockWithVersionsInBlockOrder) {
  std::vector<BlockStore::Block> blocks;
  for (uint32_t i = 0; i < 3; ++i) {
    blocks.push_back(logstore_test::MakeBlock(i, "block" + std::to_string(i)));
  }
  // All three blocks travel in one request, unlike the one-block puts elsewhere; the answer must
  // still give one version per block, at the block's position.
  const auto versions = Put(kFile, std::move(blocks));
  ASSERT_EQ(versions.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(versions[i].blockIndex, i);
  }
  EXPECT_EQ(ListKeys().size(), 3u);
  EXPECT_EQ(Read(kFile, 3).size(), 3u);
  const BlockStore::LogStorePerformance performance =
      CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
  EXPECT_EQ(performance.writes, 3u) << "the splitting call counts no write of its own";
}

TEST_F(LogStoreLayoutTest, RequestsWithoutBlocksOrWithAnEmptyDataBlockAreRefusedBeforeAnythingIsWritten) {
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { Put(kFile, {}); }).message, "Empty blocks");
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { Put(kFile, 4, ""); }).message,
            "Only the metadata block can be empty");
  EXPECT_TRUE(ListKeys().empty());
  // A default pointer means the file has no root, so neither refusal left a trace in the metadata
  // store.
  EXPECT_EQ(Root(kFile), Pointer());
}

}  // namespace

namespace {

TEST_F(LogStoreLayoutTest, ADamagedRootObjectFailsReadsAndWritesAndLosesNothing) {
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
  };
  // Each entry changes a copy of the object's bytes in place. Flipping one bit with XOR guarantees
  // the byte differs, whatever it held before.
  const std::vector<Damage> damages = {
      {"bad signature", [](std::string& bytes) { bytes[0] ^= 0x01; }},
      {"bad MD5", [](std::string& bytes) { bytes[40] ^= 0x01; }},
      {"short object", [](std::string& bytes) { bytes.resize(20); }},
  };
  uint64_t counter = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const FileId file(2000 + ++counter, 1);
    // Two puts are needed: after one, the root would be a data pointer and not the descriptor this
    // test damages.
    Put(file, 0, "a");
    Put(file, 1, "b");
    const Pointer root = Root(file);
    ASSERT_EQ(root.type, Pointer::Descriptor);
    const std::string key = BlockStore::MakeObjectName(root.physId, prefix_);
    std::string bytes = ReadBytes(key);
    damage.apply(bytes);
    // Written under the same key, so the damage replaces the object and the number of keys stays
    // as it was.
    CallExternal(0, objects_, &ObjectStore::PutObject, bucket_, key, MemRange(bytes.data(), bytes.size()),
                 ObjectStoreRetryStrategy::NoRetry);
    const size_t objects = ListKeys().size();
    // A log store that has not cached the object's descriptors, as after a
    // restart or on another client.
    StartLogStore(objects_);

    EXPECT_EQ(ThrownBy<BrokenLayoutException>([&] { Read(file, 2); }).message,
              "Broken descriptor layout chain detected");
    // The writer's walk meets the descriptor it could not have as one of
    // level 0.
    EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { Put(file, 5, "c"); }).message,
              "Uninitialized descriptor level");
    // The stored root is still the one from before the failed put, so repairing the object would
    // bring the file back.
    EXPECT_EQ(Root(file), root);
    EXPECT_EQ(ListKeys().size(), objects) << "the failed write stored nothing";
    // The log store goes on serving other files.
    Put(kOther, 0, "fine");
    EXPECT_EQ(Read(kOther, 1), (std::map<uint32_t, std::string>{{0, "fine"}}));
  }
}

}  // namespace

namespace {

TEST_F(LogStoreLayoutTest, UploadsAreCountedInTheIOStatisticsThatOutliveTheLogStore) {
  // Returns the counters at positions 1 and 0 as a pair; the checks below match the first with the
  // number of uploads and the second with the bytes written. The log store is a parameter because
  // a restart replaces log_.
  const auto transfers = [this](const ActorRef& log) {
    const BlockStore::IOStats stats = CallExternal(0, log, &BlockStore::IOStatsControl::GetIOStats);
    return std::make_pair(stats.counters.at(*BlockStore::IOStats::Position(1)),
                          stats.counters.at(*BlockStore::IOStats::Position(0)));
  };
  Put(kFile, 0, "a");
  Put(kFile, 1, "b");
  // Read before the restart, as the baseline the later total has to exceed.
  const uint64_t bytes = BytesWritten();
  EXPECT_EQ(transfers(log_), std::make_pair(uint64_t{2}, bytes));
  // The log store of the same node after a restart loads the stored totals.
  StartLogStore(objects_);
  Put(kFile, 2, "c");
  const auto after = transfers(log_);
  // Two uploads loaded from before plus one new one; a count begun afresh would give 1.
  EXPECT_EQ(after.first, 3u);
  EXPECT_GT(after.second, bytes);
}

}  // namespace

namespace {

TEST_F(LogStoreLayoutTest, ALogStoreAfterARestartNamesItsObjectsAfreshAndOverwritesNone) {
  Put(kFile, 0, "before the restart");
  Put(kFile, 1, "and its neighbour");
  const std::vector<std::string> before = ListKeys();
  StartLogStore(objects_);
  Put(kOther, 0, "after the restart");
  Put(kOther, 1, "with its neighbour");
  const std::vector<std::string> after = ListKeys();
  // Had a new object taken an old name, it would have replaced that object and the count would
  // grow by less than two. The reads below check the contents as well.
  EXPECT_EQ(after.size(), before.size() + 2) << "every write stored an object of its own";
  EXPECT_EQ(Read(kFile, 2), (std::map<uint32_t, std::string>{{0, "before the restart"}, {1, "and its neighbour"}}));
  EXPECT_EQ(Read(kOther, 2), (std::map<uint32_t, std::string>{{0, "after the restart"}, {1, "with its neighbour"}}));
}

}  // namespace

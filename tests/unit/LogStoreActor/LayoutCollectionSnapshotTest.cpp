// The collection looks at the roots that snapshots keep as well as at the
// live root: a block that only a snapshot still reaches is not collected,
// and once that snapshot is gone it is.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ConfigManager/Configurable.h"
#include "ConfigManager/Settings/Setting.h"
#include "LogStoreTestSupport.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"

namespace {

using logstore_test::LogStoreFixture;

const FileId kFile(600, 8);

class LayoutCollectionSnapshotTest : public LogStoreFixture {
 protected:
  void SetUp() override {
    Start();
    // The setting goes straight to the metadata store actor, so it has to follow Start(), which
    // creates that actor.
    CallExternal(0, meta_, &Config::ConfigObserver::OnConfigChanged,
                 Config::SettingList{Config::Setting("Snapshots.Enabled", uint32_t{1})});
  }

  /// The objects the collection names for every marker, with how many
  /// snapshot roots it looked at.
  std::set<boost::uuids::uuid> Collect(uint64_t* snapshotRoots) {
    std::set<boost::uuids::uuid> named;
    const auto markers = Markers();
    *snapshotRoots = 0;
    RunInActor([&] {
      AwaitingObjectStore accessor(objects_);
      for (const auto& [physId, marker] : markers) {
        // Each marker gets a context of its own. The count added below is then that marker's
        // alone, and nothing an earlier marker left in a context is summed twice.
        BlockStore::Layout::ManagerContext context = CollectionContext(&accessor);
        for (const BlockStore::CandidateObject& candidate :
             BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(physId, &context)) {
          named.insert(candidate.physId);
        }
        *snapshotRoots += context.snapshotRootPointersChecked;
      }
    });
    return named;
  }
};

TEST_F(LayoutCollectionSnapshotTest, ABlockThatOnlyASnapshotReachesStaysUntilTheSnapshotIsDeleted) {
  Put(kFile, 0, "kept by the snapshot");
  // The root has to be copied before the second Put, which replaces it; afterwards the old block's
  // id could no longer be read from the file.
  const ObjectLayout::Pointer old = Root(kFile);
  // The snapshot is taken between the two writes, so it keeps the first root. The new snapshot is
  // the last entry of the returned list, and its id is what the deletion below needs.
  const uint32_t snapshot = CallExternal(0, meta_, &SnapshotManagerBase::CreateSnapshot, std::string("s")).back().id;
  Put(kFile, 0, "live");
  ASSERT_EQ(Markers().size(), 1u);
  ASSERT_EQ(Markers().begin()->first, old.physId);

  uint64_t checked = 0;
  EXPECT_TRUE(Collect(&checked).empty());
  // One marker times one snapshot root gives 1. Without this count, an empty result could also
  // come from a collection that never looked at the snapshot.
  EXPECT_EQ(checked, 1u) << "the snapshot's root was looked at";

  CallExternal(0, meta_, &SnapshotManagerBase::DeleteSnapshot, snapshot);
  EXPECT_EQ(Collect(&checked), std::set<boost::uuids::uuid>{old.physId});
  EXPECT_EQ(checked, 0u);
}

}  // namespace

namespace {

TEST_F(LayoutCollectionSnapshotTest, AStoppedCollectionEndsAtItsNextCheckAndAMissingObjectYieldsNothing) {
  Put(kFile, 0, "one");
  const ObjectLayout::Pointer old = Root(kFile);
  Put(kFile, 0, "two");
  RunInActor([&] {
    AwaitingObjectStore accessor(objects_);
    BlockStore::Layout::ManagerContext stopped = CollectionContext(&accessor);
    // The flag is set before the call, so the helper has to give up by throwing. An empty result
    // would look the same as an object with nothing to collect.
    stopped.stopRequested = true;
    EXPECT_THROW(BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(old.physId, &stopped),
                 BlockStore::OperationCanceledException);
    boost::uuids::uuid missing{};
    missing.data[3] = 0x77;
    // A second context is needed because the first one stays stopped. This one serves all three
    // calls below, so the two misses must also leave it usable for the real object.
    BlockStore::Layout::ManagerContext context = CollectionContext(&accessor);
    EXPECT_TRUE(BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(missing, &context).empty());
    EXPECT_TRUE(BlockStore::LayoutGCHelper::GetReclaimCandidatesForDescriptorObject(missing, &context).empty());
    const auto named = BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(old.physId, &context);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].logicalId, kFile);
    EXPECT_EQ(named[0].version, old.ver.GetCounter());
    // The end is counted from the start of the object, not of its data: a block of 3 bytes at
    // offset 100 gives 103.
    EXPECT_EQ(named[0].dataEnd, old.data.offset + old.data.size);
  });
}

}  // namespace

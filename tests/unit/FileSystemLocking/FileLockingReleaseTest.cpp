// The release, demotion, renewal, listing and statistics procedures of the
// file-locking service, in a real metadata store over LMDB.
#include "FileSystem/Locking/FileLockingService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "LogCapture.h"
#include "FileLockingServiceTestSupport.h"

namespace FileLockingTest {
namespace {

namespace Names = FileLockingProcedures;

const FileId kFile(20, 5);
const FileId kOther(21, 5);

// The node id is the first argument of the renewal, unlock and demotion calls below; a renewal
// needs nothing more.
Tuple NodeArgument(NodeId node) {
  Tuple tuple;
  tuple.Append(TupleElement(node));
  return tuple;
}

// Produces (node, (lock, lock, ...)) and, for demotions, a trailing target level. LockType::Nil is
// a real level and is appended; only std::nullopt leaves the element out, as the unlock calls do.
// An empty vector still gives a nested, empty list.
Tuple PlainLocks(NodeId node, const std::vector<ClientLock>& locks, std::optional<LockType> level = std::nullopt) {
  Tuple arguments = NodeArgument(node);
  Tuple list;
  for (const ClientLock& lock : locks) {
    AppendNested(list, SerializableClientLock::Serialize(lock));
  }
  AppendNested(arguments, list);
  if (level) {
    arguments.Append(TupleElement(static_cast<uint8_t>(*level)));
  }
  return arguments;
}

// Same layout as PlainLocks, but each item also carries the level its request was made at. The
// service compares that level with the one held, separately from the trailing target level.
Tuple ExactLocks(NodeId node, const std::vector<SerializableClientLock2::Data>& items,
                 std::optional<LockType> level = std::nullopt) {
  Tuple arguments = NodeArgument(node);
  Tuple list;
  for (const auto& item : items) {
    AppendNested(list, SerializableClientLock2::Serialize(item));
  }
  AppendNested(arguments, list);
  if (level) {
    arguments.Append(TupleElement(static_cast<uint8_t>(*level)));
  }
  return arguments;
}

// Runs the listing procedure and decodes every record of every returned data set. Each call also
// counts in the list statistics, so tests that check perf.list must count their List calls.
std::vector<FileLockEntry> List(LockingStore& store, ListLocksPolicy policy = 0) {
  Tuple arguments;
  arguments.Append(TupleElement(policy));
  MetaStoreProcResult result = store.Invoke(Names::kListFileLocks, arguments);
  std::vector<FileLockEntry> entries;
  for (ProcDataSet& set : result.dataSets) {
    // The iterator has to be placed with MoveFirst before IsValid is asked; an empty set then adds
    // no entries.
    for (set.iterator->MoveFirst(); set.iterator->IsValid(); set.iterator->MoveNext()) {
      entries.push_back(FileLockEntryFromListRecord(set.iterator->GetKey(), set.iterator->GetValue()));
    }
  }
  return entries;
}

// Each test gets its own directory. The stores are locals of the test body, so they are destroyed
// before dir_ is.
class FileLockingReleaseTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileLockingReleaseTest, ExactUnlocksSkipRequestsMadeAtALowerLevelThanHeld) {
  LockingStore store(dir_.Path() / "meta");
  struct Case {
    LockType itemLevel;
    bool released;
  };
  // Node 2 holds ProtectedWrite in every round. ConcurrentWrite and ProtectedRead count as lower,
  // so those unlocks are stale and skipped; an equal or higher level releases.
  const std::vector<Case> cases = {
      {LockType::ConcurrentWrite, false},
      {LockType::ProtectedRead, false},
      {LockType::ProtectedWrite, true},
      {LockType::Exclusive, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.itemLevel));
    ASSERT_TRUE(store.Lock(Whole(kFile), 2, LockType::ProtectedWrite).granted);
    // Created anew in each round and after the lock is taken, so a skip message from an earlier
    // round can't satisfy this one.
    LogCapture log("FileLockingService");
    store.Invoke(Names::kUnlockFilesExact, ExactLocks(2, {{Whole(kFile), c.itemLevel}}));
    // Another node's Exclusive tells whether node 2 still holds the file.
    EXPECT_EQ(store.Lock(Whole(kFile), 3, LockType::Exclusive).granted, c.released);
    const auto lines = log.Lines();
    const bool skipped = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
      return line.second.find("Skipping stale unlock for hostId 2") != std::string::npos;
    });
    EXPECT_EQ(skipped, !c.released);
    // A released round leaves the file with node 3, a skipped one with node 2. Both are cleared so
    // that the next round's ProtectedWrite can be granted.
    store.UnlockHost(2);
    store.UnlockHost(3);
  }
  // A lock the node does not hold is released all the same (nothing to do).
  store.Invoke(Names::kUnlockFilesExact, ExactLocks(2, {{Range(kOther, 0, 5), LockType::Nil}}));
}

TEST_F(FileLockingReleaseTest, DemotionsLowerTheLevelWithLockTimeZeroOrRelease) {
  LockingStore store(dir_.Path() / "meta");
  // Listings leave out files without a linked node, so both files need one before List can show
  // their locks.
  store.PutNode(kFile);
  store.PutNode(kOther);
  ASSERT_TRUE(store.Lock(Whole(kFile), 2, LockType::Exclusive).granted);
  ASSERT_TRUE(store.Lock(Range(kOther, 0, 9), 2, LockType::Exclusive).granted);
  const std::vector<FileLockEntry> before = List(store);
  ASSERT_EQ(before.size(), 2u);
  // Shows that the zero lock time checked later comes from the demotion and was not there from the
  // start.
  EXPECT_NE(before[0].lockTime, 0u);

  // One call lowers both locks to the single trailing level. Plain items carry no level of their
  // own, so there is no stale check here.
  store.Invoke(Names::kDemoteFileLocks,
               PlainLocks(2, {Whole(kFile), Range(kOther, 0, 9)}, LockType::ConcurrentRead));
  std::vector<FileLockEntry> after = List(store);
  ASSERT_EQ(after.size(), 2u);
  for (const FileLockEntry& entry : after) {
    EXPECT_EQ(entry.lockType, LockType::ConcurrentRead);
    EXPECT_EQ(entry.lockTime, 0u);
    EXPECT_EQ(entry.owner, KeyRangeLocking::LockOwner::ForNode(2));
  }
  // Others may now read alongside, but not take the file.
  EXPECT_TRUE(store.Lock(Whole(kFile), 3, LockType::ProtectedRead).granted);
  // Node 3's granted lock would otherwise appear as a third entry in the listings below.
  store.UnlockHost(3);

  // A stale exact demotion (asked from a level below the held one) is
  // skipped; a current one lowers to Nil, which releases.
  store.Invoke(Names::kDemoteFileLocksExact, ExactLocks(2, {{Whole(kFile), LockType::Nil}}, LockType::Nil));
  EXPECT_EQ(List(store).size(), 2u);
  store.Invoke(Names::kDemoteFileLocksExact,
               ExactLocks(2, {{Whole(kFile), LockType::ConcurrentRead}}, LockType::Nil));
  store.Invoke(Names::kDemoteFileLocks, PlainLocks(2, {Range(kOther, 0, 9)}, LockType::Nil));
  EXPECT_TRUE(List(store).empty());
  const LockingPerf perf = store.Perf();
  // Counts calls, not locks: the first demotion covered two locks but adds one. The skipped stale
  // call also counts as a success, which gives two plain plus two exact calls.
  EXPECT_EQ(perf.demote.succeeded, 4u);
  EXPECT_EQ(perf.lockedFiles, 0u);
}

TEST_F(FileLockingReleaseTest, ListingsShowLinkedFilesOnlyOneRecordPerLock) {
  LockingStore store(dir_.Path() / "meta");
  EXPECT_TRUE(List(store).empty());
  store.PutNode(kFile);
  store.PutNode(kOther, false);  // no parent link
  ASSERT_TRUE(store.Lock(Range(kFile, 0, 9), 2, LockType::ProtectedRead).granted);
  ASSERT_TRUE(store.Lock(Range(kFile, 20, 29), 2, LockType::ProtectedRead).granted);
  // Overlaps both ranges of node 2 and is still granted, since ConcurrentRead goes along with
  // ProtectedRead. It stays one record although it touches two other locks.
  ASSERT_TRUE(store.Lock(Range(kFile, 5, 25), 3, LockType::ConcurrentRead).granted);
  ASSERT_TRUE(store.Lock(Whole(kOther), 4, LockType::Exclusive).granted);
  const std::vector<FileLockEntry> entries = List(store, kListLocksExtended | kListLocksResolvePaths);
  ASSERT_EQ(entries.size(), 3u);
  std::vector<NodeId> nodes;
  for (const FileLockEntry& entry : entries) {
    EXPECT_EQ(entry.fileId, kFile);
    nodes.push_back(entry.owner.nodeId);
  }
  // Sorted so that the check doesn't depend on the order in which the listing returns the locks.
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<NodeId>{2, 2, 3}));
  const LockingPerf perf = store.Perf();
  EXPECT_EQ(perf.list.succeeded, 2u);
  // The statistics include the unlinked kOther, which the listing dropped: two files are locked
  // though only one was shown.
  EXPECT_EQ(perf.lockedFiles, 2u);
  // The counts add up to the four locks granted above, and the 2 is ProtectedRead, the only level
  // taken twice.
  EXPECT_EQ(perf.lockCounts, (std::array<uint64_t, 5>{1, 1, 0, 2, 0}));
}

TEST_F(FileLockingReleaseTest, UnlockHostAndEmptyRequestsChangeNothingAndStillCount) {
  LockingStore store(dir_.Path() / "meta");
  // Before anything: all zeros.
  EXPECT_EQ(SerializeLockingPerf(store.Perf()).ToString(), SerializeLockingPerf(LockingPerf()).ToString());
  // Node 7 holds nothing. This call and the two empty unlock requests after it make the three
  // successes expected in perf.unlock.
  store.UnlockHost(7);
  store.Invoke(Names::kUnlockFiles, PlainLocks(7, {}));
  store.Invoke(Names::kUnlockFilesExact, ExactLocks(7, {}));
  store.Invoke(Names::kDemoteFileLocks, PlainLocks(7, {}, LockType::ConcurrentRead));
  store.Invoke(Names::kDemoteFileLocksExact, ExactLocks(7, {}, LockType::ConcurrentRead));
  const LockingPerf perf = store.Perf();
  // The elapsed time varies between runs, so it is copied from the result; the comparison then
  // fixes only three successes and no failures.
  EXPECT_EQ(perf.unlock, (LockingPerf::Group{3, 0, perf.unlock.totalMicroseconds}));
  EXPECT_EQ(perf.demote.succeeded, 2u);
  EXPECT_EQ(perf.demote.failed, 0u);

  // UnlockFiles releases the listed locks only.
  ASSERT_TRUE(store.Lock(Whole(kFile), 2, LockType::Exclusive).granted);
  ASSERT_TRUE(store.Lock(Whole(kOther), 2, LockType::Exclusive).granted);
  store.Invoke(Names::kUnlockFiles, PlainLocks(2, {Whole(kFile)}));
  EXPECT_TRUE(store.Lock(Whole(kFile), 3, LockType::Exclusive, {}, 1).granted);
  // kFile has passed to node 3 while kOther is still held by node 2, so two files remain locked.
  EXPECT_EQ(store.Perf().lockedFiles, 2u);
}

TEST_F(FileLockingReleaseTest, RenewalsReachTheCollectorAndNameTheContendedFiles) {
  LockingStore store(dir_.Path() / "meta");
  // No locks exist in this store, so there is no contended file to name.
  MetaStoreProcResult none = store.Invoke(Names::kRenewFileLocks, NodeArgument(2));
  // One empty nested tuple.
  const ConstTuple value(none.value.GetRange());
  // Guards Get(0) below. The answer keeps its outer element even when the list inside it is empty.
  ASSERT_EQ(value.Size(), 1u);
  EXPECT_EQ(ConstTuple(value.Get(0)).Size(), 0u);
  EXPECT_EQ(store.gc->Renewals(), (std::vector<NodeId>{2}));
  EXPECT_EQ(store.Perf().renew.succeeded, 1u);

  // Without a collector the renewal still answers.
  TempDir other;
  // Uses a directory of its own because the first store is still open on dir_.
  LockingStore lonely(other.Path() / "meta", false);
  LogCapture log("FileLockingService");
  EXPECT_EQ(ConstTuple(lonely.Invoke(Names::kRenewFileLocks, NodeArgument(2)).value.GetRange()).Size(), 1u);
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.second == "fileLockingGC has expired. Cannot RenewLock.";
  }));
}

TEST_F(FileLockingReleaseTest, LocksOutliveARestartOfTheStore) {
  {
    // The inner scope destroys this store before the second one opens the same directory.
    LockingStore store(dir_.Path() / "meta");
    store.PutNode(kFile);
    ASSERT_TRUE(store.Lock(Whole(kFile), 2, LockType::ProtectedWrite).granted);
    ASSERT_TRUE(store.Lock(Range(kOther, 1, 2), 3, LockType::Exclusive).granted);
  }
  LockingStore store(dir_.Path() / "meta");
  // Rebuilt from the records on the first procedure.
  const std::vector<FileLockEntry> entries = List(store);
  // Only kFile shows up because kOther was never given a node. Its lock is nevertheless restored,
  // as the refused request below proves.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].owner.nodeId, 2u);
  EXPECT_EQ(entries[0].lockType, LockType::ProtectedWrite);
  // Node 3 holds 1 to 2 and this asks for 2 to 3. The shared position 2 is enough for a conflict,
  // so range ends are inclusive.
  EXPECT_FALSE(store.Lock(Range(kOther, 2, 3), 4, LockType::ConcurrentWrite, {}, 1).granted);
  store.UnlockHost(2);
  store.UnlockHost(3);
  // Locks rebuilt from records can be released by node just like newly granted ones, and they
  // leave the count at zero.
  EXPECT_EQ(store.Perf().lockedFiles, 0u);
}

}  // namespace
}  // namespace FileLockingTest

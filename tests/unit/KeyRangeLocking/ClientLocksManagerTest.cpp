// All client locks of a kelsum: per-file entries, node-wide unlocks, soft
// limits, and the state persisted in a real LMDB store: rebuilt after a
// reopen, refused whole when a record is damaged, kept on a full disk.
#include "KeyRangeLocking/ClientLocksManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Message.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LockTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "FileTestSupport.h"

#include "KeyRangeLocking/WriteCoalescingTupleStore.h"
#include "MissingPrerequisite.h"

namespace {

using KeyRangeLocking::LockType;
using lock_test::CountingStore;
using lock_test::LmdbTupleStore;
using lock_test::Records;
using RecordList = std::vector<std::pair<std::string, std::string>>;

ClientLock Whole(const FileId& file) { return ClientLock{file, std::nullopt}; }
ClientLock Bytes(const FileId& file, uint64_t start, uint64_t end) {
  return ClientLock{file, ClientLock::Range{start, end}};
}

// The second argument outranks the first when ids are ordered: kF1 (3, 1) sorts before kF2 (9, 2),
// and kF2 before kF3 (1, 5), although 1 is the smallest first argument. The lists returned by
// node-wide unlocks are compared in that order.
const FileId kF1(3, 1);
const FileId kF2(9, 2);
const FileId kF3(1, 5);

// Writes records straight into a store, as another process would have left
// them.
void PutRecords(TupleKeyStore& store, const std::vector<ClientLockRecord>& records) {
  // All records go into one batch and one commit, so even the limit tests fill the store in a
  // single step, without involving the manager under test.
  auto batch = store.CreateWriteBatch();
  for (const ClientLockRecord& record : records) {
    const auto [key, value] = SerializeClientLockRecord(record);
    batch->Put(key, value);
  }
  store.Commit(batch);
}

// Runs one change the way the stored procedures do: inside one high-level
// write transaction of the write-coalescing store.
template <typename Change>
void InTransaction(WriteCoalescingTupleStore& store, Change&& change) {
  // BeginTransaction may hand back a null pointer, so the change runs either way and Commit is
  // called only on a transaction that exists. If the change throws, Commit is skipped. An ASSERT_
  // that fails inside the change returns from that lambda only, so the commit still follows.
  std::unique_ptr<WriteCoalescingTupleStore::TransactionBase> transaction = store.BeginTransaction();
  change();
  if (transaction) {
    transaction->Commit();
  }
}

// Remembers the soft-limit reports instead of logging them.
class ReportingManager : public ClientLocksManager {
 public:
  std::vector<std::string> reports;

 protected:
  void ReportSoftLimitExceeded(const std::string& message) override { reports.push_back(message); }
};

// ---- Locks of many files -------------------------------------------------------

TEST(ClientLocksManagerTest, UnlockingANodeNamesItsFilesInVersionOrderAndDropsEmptyEntries) {
  CountingStore store;
  ClientLocksManager manager;
  manager.Initialize(&store);
  ASSERT_TRUE(manager.Lock(5, Whole(kF1), LockType::Exclusive, 1).acquired);
  ASSERT_TRUE(manager.Lock(5, Bytes(kF2, 0, 9), LockType::ConcurrentRead, 2).acquired);
  ASSERT_TRUE(manager.Lock(6, Bytes(kF2, 0, 9), LockType::ConcurrentRead, 3).acquired);
  // Node 5 holds the whole file exclusively. The refusal must leave nothing behind for node 6 on
  // kF1; its node-wide unlock further down names kF2 alone.
  ASSERT_FALSE(manager.Lock(6, Whole(kF1), LockType::ConcurrentRead, 4).acquired);
  ASSERT_TRUE(manager.Lock(6, Whole(kF3), LockType::ProtectedRead, 5).acquired);
  // Releasing the last lock of a file through the single-lock overload drops the file's entry at
  // once, without waiting for a node-wide unlock.
  manager.Unlock(6, Whole(kF3));
  EXPECT_FALSE(manager.HasLocks(kF3));

  // The explicit NodeId selects the node-wide overload, which returns the files where that node
  // held something. kF1 loses its last lock and with it its entry, while a second call finds
  // nothing and returns an empty list.
  EXPECT_EQ(manager.Unlock(NodeId{5}), (std::vector<FileId>{kF1, kF2}));  // node 1 before node 2
  EXPECT_FALSE(manager.HasLocks(kF1));
  EXPECT_TRUE(manager.HasLocks(kF2));
  EXPECT_TRUE(manager.Unlock(NodeId{5}).empty());

  // A request that fails on a file without entry leaves an empty entry
  // behind; the next node-wide unlock removes it, even of a node without
  // locks.
  EXPECT_THROW(manager.Lock(7, Whole(kF3), LockType::Nil, 9), std::out_of_range);
  // HasLocks tells whether an entry exists, not whether a lock is held: it is true here although
  // nothing was granted.
  EXPECT_TRUE(manager.HasLocks(kF3));
  EXPECT_TRUE(manager.Unlock(NodeId{99}).empty());
  EXPECT_FALSE(manager.HasLocks(kF3));
  EXPECT_TRUE(manager.HasLocks(kF2));  // node 6 still holds it
  EXPECT_EQ(manager.Unlock(NodeId{6}), (std::vector<FileId>{kF2}));
  EXPECT_FALSE(manager.HasLocks(kF2));
  // Each release has to delete the record its grant wrote. A leftover would come back as a lock at
  // the next Initialize on this store.
  EXPECT_TRUE(Records(store).empty());
}

TEST(ClientLocksManagerTest, UnlockingOneLockTakesExactlyThoseKeysOfThatNode) {
  CountingStore store;
  ClientLocksManager manager;
  manager.Initialize(&store);
  // The three grants can coexist: node 5 reads inside its own write range, and node 6's
  // ConcurrentRead is compatible with ProtectedWrite. The last two have the same range and differ
  // only in the node.
  ASSERT_TRUE(manager.Lock(5, Bytes(kF1, 0, 99), LockType::ProtectedWrite, 1).acquired);
  ASSERT_TRUE(manager.Lock(5, Bytes(kF1, 50, 60), LockType::ConcurrentRead, 2).acquired);
  ASSERT_TRUE(manager.Lock(6, Bytes(kF1, 50, 60), LockType::ConcurrentRead, 3).acquired);

  manager.Unlock(5, Bytes(kF1, 50, 60));
  EXPECT_EQ(manager.GetLockType(5, Bytes(kF1, 50, 60)), std::nullopt);
  EXPECT_EQ(manager.GetLockType(5, Bytes(kF1, 0, 99)), LockType::ProtectedWrite);
  EXPECT_EQ(manager.GetLockType(6, Bytes(kF1, 50, 60)), LockType::ConcurrentRead);
  manager.Unlock(5, Bytes(kF1, 0, 99));
  manager.Unlock(5, Bytes(kF1, 0, 99));  // not held: nothing happens
  // Index 0 counts files; 1 to 5 count Exclusive, ConcurrentRead, ConcurrentWrite, ProtectedRead
  // and ProtectedWrite locks. What remains is one file with node 6's ConcurrentRead. The braces
  // give six values for seven elements, so the last one is expected to be zero.
  EXPECT_EQ(manager.GetStatistics(), (std::array<uint64_t, 7>{1, 0, 1, 0, 0, 0}));
}

TEST(ClientLocksManagerTest, TheLevelAskedForIsTheAskingNodesOwn) {
  // Without Initialize there is no store, and the manager works on memory alone.
  ClientLocksManager manager;
  EXPECT_EQ(manager.GetLockType(5, Whole(kF1)), std::nullopt);
  ASSERT_TRUE(manager.Lock(8, Whole(kF1), LockType::Exclusive, 1).acquired);
  EXPECT_EQ(manager.GetLockType(5, Whole(kF1)), std::nullopt);
  EXPECT_EQ(manager.GetLockType(8, Whole(kF1)), LockType::Exclusive);
  // The lookup goes by exact keys, not by coverage: a whole-file lock does not answer for the byte
  // range 0-0 of the same file, even for the node that holds it.
  EXPECT_EQ(manager.GetLockType(8, Bytes(kF1, 0, 0)), std::nullopt);
}

TEST(ClientLocksManagerTest, ListsCountsAndDescribesEveryFile) {
  ClientLocksManager manager;
  ASSERT_TRUE(manager.Lock(5, Whole(kF1), LockType::Exclusive, 1).acquired);
  ASSERT_TRUE(manager.Lock(5, Bytes(kF2, 1, 2), LockType::ProtectedRead, 2).acquired);
  ASSERT_TRUE(manager.Lock(6, Bytes(kF2, 1, 2), LockType::ConcurrentRead, 3).acquired);
  EXPECT_EQ(manager.GetStatistics(), (std::array<uint64_t, 7>{2, 1, 1, 0, 1, 0}));

  std::vector<std::string> listed;
  for (const auto& [interval, type] : manager.ListLocks()) {
    // Gives one line per lock: type, node, file with its optional range, time. The streamed
    // ClientLock ends in a space, so the time follows without a separator: "End: 2 " and 3 give
    // "End: 2 3".
    std::ostringstream text;
    text << KeyRangeLocking::LockTypeName(type) << " " << interval.owner.nodeId << " "
         << ClientLockFromIntervalKeys(interval.Start(), interval.End()) << interval.lockTime;
    listed.push_back(text.str());
  }
  // Sorting makes the comparison independent of the order in which ListLocks returns the locks.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"ConcurrentRead 6 File id: " + kF2.ToString() + " Start: 1 End: 2 3",
                                              "Exclusive 5 File id: " + kF1.ToString() + " 1",
                                              "ProtectedRead 5 File id: " + kF2.ToString() + " Start: 1 End: 2 2"}));

  const std::string state = manager.GetLockingStateDescription("P");
  // rfind from position 0 can only match at the start, so this is a prefix test. The checks after
  // it look for one fragment per file and leave the order of the files open.
  EXPECT_EQ(state.rfind("P ClientLocksManager state{", 0), 0u) << state;
  EXPECT_NE(state.find(kF1.ToString() + ": LockingManager state:\nExclusive intervals: "), std::string::npos)
      << state;
  EXPECT_NE(state.find(kF2.ToString() + ": LockingManager state:\nConcurrentRead intervals: "), std::string::npos)
      << state;
  EXPECT_EQ(state.substr(state.size() - 3), "| }");
  EXPECT_EQ(ClientLocksManager().GetLockingStateDescription("P"), "P ClientLocksManager state{}");
}

TEST(ClientLocksManagerTest, ANodeWideUnlockLogsTheStatesAtTraceLevelOnTheRootLogger) {
  ClientLocksManager manager;
  ASSERT_TRUE(manager.Lock(5, Whole(kF1), LockType::Exclusive, 1).acquired);
  LogCapture log;
  // The level has to be raised before the unlock, or the trace lines would not be written. The
  // state before still lists kF1; the one after has empty braces because the only entry is gone.
  ScopedRootLevel trace(Poco::Message::PRIO_TRACE);
  EXPECT_EQ(manager.Unlock(NodeId{5}).size(), 1u);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "Unlock called for nodeId 5"), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "Before operation ClientLocksManager state{"), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "After operation ClientLocksManager state{}"), 1) << log.Joined();
}

// ---- Soft limits ------------------------------------------------------------------

TEST(ClientLocksManagerLimitTest, ReachingTheLockedFilesLimitReportsOnceAndDecidesAsUsual) {
  TupleMemKeyStore store;
  std::vector<ClientLockRecord> records;
  // Files (1, 1) up to (limit, 1) give exactly as many entries as the limit. With one fewer, the
  // first request below would not report.
  for (uint64_t n = 1; n <= ClientLocksManager::kLockedFilesSoftLimit; ++n) {
    records.push_back({Whole(FileId(n, 1)), 4, LockType::Exclusive, n});
  }
  PutRecords(store, records);
  ReportingManager manager;
  manager.Initialize(&store);
  ASSERT_EQ(manager.GetStatistics()[0], ClientLocksManager::kLockedFilesSoftLimit);

  // Refused as usual (node 4 holds it), but reported.
  EXPECT_FALSE(manager.Lock(5, Whole(FileId(7, 1)), LockType::ConcurrentRead, 1).acquired);
  // File (7, 1) already has an entry, so this request leaves the count at the limit, and the next
  // one, on the new file (1, 9), reports once more before it adds its own.
  EXPECT_EQ(manager.reports, (std::vector<std::string>{"Exceeding the soft limit of locked files"}));
  // Each request that starts at the limit reports; this one makes 100001
  // entries, after which nothing is reported.
  EXPECT_TRUE(manager.Lock(5, Whole(FileId(1, 9)), LockType::ConcurrentRead, 2).acquired);
  EXPECT_EQ(manager.reports.size(), 2u);
  EXPECT_TRUE(manager.Lock(5, Whole(FileId(2, 9)), LockType::ConcurrentRead, 3).acquired);
  EXPECT_EQ(manager.reports.size(), 2u);
}

TEST(ClientLocksManagerLimitTest, ReachingTheLocksPerFileLimitIsAFatalLineAndTheLockGoesOn) {
  TupleMemKeyStore store;
  std::vector<ClientLockRecord> records;
  // One-byte ranges on a single file, spread over nodes 100 to 106. Byte 7 belongs to node 100 + 7
  // % 7 = 100 and byte 8 to node 101; the two requests below meet exactly these holders.
  for (uint64_t n = 0; n < ClientLocksManager::kLocksPerFileSoftLimit; ++n) {
    records.push_back({Bytes(kF1, n, n), static_cast<NodeId>(100 + n % 7), LockType::ConcurrentRead, n});
  }
  PutRecords(store, records);
  ClientLocksManager manager;
  manager.Initialize(&store);

  LogCapture log;
  EXPECT_TRUE(manager.Lock(5, Bytes(kF1, 7, 7), LockType::ConcurrentRead, 1).acquired);
  // Node 101 reads byte 8, so Exclusive is refused. The grant before has already taken the file
  // one past the limit, so this request adds no second fatal line.
  EXPECT_FALSE(manager.Lock(5, Bytes(kF1, 8, 8), LockType::Exclusive, 2).acquired);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_FATAL, "Exceeding the soft limit of locks per file"), 1) << log.Joined();
}

// ---- Persistence in LMDB --------------------------------------------------------

class ClientLocksPersistenceTest : public ::testing::Test {
 protected:
  boost::filesystem::path DbPath() const { return boost::filesystem::path(dir_.File("db")); }

  // Takes locks on three files through the write-coalescing store, as the
  // stored procedures do, and closes the store.
  void LockThreeFiles(const boost::filesystem::path& path) {
    // The locals are destroyed in reverse order: manager, coalescing store, LMDB store. The
    // database is therefore closed on return, and a test can open the same path again.
    LmdbTupleStore lmdb(path);
    WriteCoalescingTupleStore store(&lmdb, 10000);
    ClientLocksManager manager;
    manager.Initialize(&store);
    // Five calls in one transaction end as four records, because the last two share node and
    // range. On kF2, node 7's ConcurrentRead and node 8's ConcurrentWrite coexist on the same
    // bytes.
    InTransaction(store, [&] {
      ASSERT_TRUE(manager.Lock(7, Whole(kF1), LockType::Exclusive, 111).acquired);
      ASSERT_TRUE(manager.Lock(7, Bytes(kF2, 0, 4095), LockType::ConcurrentRead, 222).acquired);
      ASSERT_TRUE(manager.Lock(8, Bytes(kF2, 0, 4095), LockType::ConcurrentWrite, 333).acquired);
      ASSERT_TRUE(manager.Lock(8, Bytes(kF3, 10, 20), LockType::ProtectedWrite, 444).acquired);
      // Overridden in the same transaction: only the last level is stored.
      ASSERT_TRUE(manager.Lock(8, Bytes(kF3, 10, 20), LockType::ProtectedRead, 555).acquired);
    });
  }

  static void ExpectThreeFiles(const ClientLocksManager& manager) {
    EXPECT_EQ(manager.GetStatistics(), (std::array<uint64_t, 7>{3, 1, 1, 1, 1, 0}));
    EXPECT_EQ(manager.GetLockType(7, Whole(kF1)), LockType::Exclusive);
    EXPECT_EQ(manager.GetLockType(7, Bytes(kF2, 0, 4095)), LockType::ConcurrentRead);
    EXPECT_EQ(manager.GetLockType(8, Bytes(kF2, 0, 4095)), LockType::ConcurrentWrite);
    EXPECT_EQ(manager.GetLockType(8, Bytes(kF3, 10, 20)), LockType::ProtectedRead);
  }

  TempDir dir_;
};

TEST_F(ClientLocksPersistenceTest, LocksAreRebuiltFromTheirRecordsAfterReopenWithoutWrites) {
  LockThreeFiles(DbPath());
  LmdbTupleStore lmdb(DbPath());
  const RecordList before = Records(lmdb);
  ASSERT_EQ(before.size(), 4u);
  // Read before Initialize, so the later comparison also catches a commit that would leave the
  // records looking the same.
  const uint64_t commitsBefore = lmdb.Lmdb().GetCounters().commits;

  WriteCoalescingTupleStore store(&lmdb, 10000);
  ClientLocksManager manager;
  EXPECT_FALSE(manager.IsInitialized());
  manager.Initialize(&store);
  EXPECT_TRUE(manager.IsInitialized());
  ExpectThreeFiles(manager);
  EXPECT_EQ(lmdb.Lmdb().GetCounters().commits, commitsBefore);
  EXPECT_EQ(Records(lmdb), before);

  // The rebuilt locks hold against other nodes, and their times survived.
  InTransaction(store, [&] {
    const auto refused = manager.Lock(9, Whole(kF1), LockType::ConcurrentRead, 999);
    EXPECT_FALSE(refused.acquired);
    ASSERT_NE(refused.conflict, nullptr);
    EXPECT_EQ(refused.conflict->lockTime, 111u);
    // kF2 comes before kF3 because its second argument, 2, is below 5. Node 8 had one lock on
    // each, so the two records of node 7 remain.
    EXPECT_EQ(manager.Unlock(NodeId{8}), (std::vector<FileId>{kF2, kF3}));
  });
  EXPECT_EQ(Records(lmdb).size(), 2u);

  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { manager.Initialize(&store); }),
            "In-memory state is already available");
  // A lock taken without a store is state too: Initialize refuses a manager that already holds
  // entries, not just one that was initialised before.
  ClientLocksManager early;
  ASSERT_TRUE(early.Lock(1, Whole(kF1), LockType::Exclusive, 1).acquired);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { early.Initialize(&store); }),
            "In-memory state is already available");
}

TEST_F(ClientLocksPersistenceTest, ADamagedRecordStopsInitialisationWithNothingChangedOrLost) {
  LockThreeFiles(DbPath());
  LmdbTupleStore lmdb(DbPath());
  // A record whose lock type no mode has, and one cut short, among good ones.
  const ClientLockRecord damaged{Whole(FileId(5, 5)), 9, LockType::Exclusive, 1};
  const auto [key, value] = SerializeClientLockRecord(damaged);
  // The key stays well formed and only the value is bad: lock types are stored as 1 to 5, so 7
  // matches none.
  Tuple badValue;
  badValue.Append(TupleElement(uint8_t{7}));
  badValue.Append(TupleElement(uint64_t{1}));
  {
    auto batch = lmdb.CreateWriteBatch();
    batch->Put(key, badValue);
    lmdb.Commit(batch);
  }
  const RecordList before = Records(lmdb);

  ClientLocksManager manager;
  const Thrown thrown = ThrownBy<DataCorruptedException>([&] { manager.Initialize(&lmdb); });
  EXPECT_EQ(thrown.message, "Damaged client lock record");
  // The retry below depends on this: Initialize asserts on a manager that already has state, so
  // one left half-built could not be started again.
  EXPECT_FALSE(manager.IsInitialized());
  EXPECT_EQ(manager.GetStatistics()[0], 0u) << "nothing half-rebuilt";
  EXPECT_EQ(Records(lmdb), before);

  // Once the damaged record is dealt with, the same manager starts.
  {
    auto batch = lmdb.CreateWriteBatch();
    batch->Delete(key);
    lmdb.Commit(batch);
  }
  manager.Initialize(&lmdb);
  ExpectThreeFiles(manager);
}

TEST_F(ClientLocksPersistenceTest, AFailingStoreLeavesTheLocksAsTheyWere) {
  CountingStore store;
  ClientLocksManager manager;
  manager.Initialize(&store);
  ASSERT_TRUE(manager.Lock(7, Bytes(kF1, 0, 9), LockType::ConcurrentRead, 1).acquired);
  const RecordList before = Records(store);
  // Switched on only after the first lock is stored, so the calls below cover three different
  // changes: adding another node's lock, raising an existing one, and removing it. Each must throw
  // and leave both memory and records alone.
  store.failCommits = true;

  EXPECT_THROW(manager.Lock(8, Bytes(kF1, 0, 9), LockType::ConcurrentRead, 2), NotEnoughDiskSpaceException);
  EXPECT_THROW(manager.Lock(7, Bytes(kF1, 0, 9), LockType::Exclusive, 3), NotEnoughDiskSpaceException);
  EXPECT_THROW(manager.Unlock(NodeId{7}), NotEnoughDiskSpaceException);
  EXPECT_EQ(manager.GetLockType(7, Bytes(kF1, 0, 9)), LockType::ConcurrentRead);
  EXPECT_EQ(manager.GetLockType(8, Bytes(kF1, 0, 9)), std::nullopt);
  EXPECT_EQ(Records(store), before);

  store.failCommits = false;
  // The unlock that failed before still finds its lock, names the file and deletes the record.
  EXPECT_EQ(manager.Unlock(NodeId{7}), (std::vector<FileId>{kF1}));
  EXPECT_TRUE(Records(store).empty());
}

// Takes every free block of the file system that holds `directory`.
void FillDisk(const boost::filesystem::path& directory) {
  std::ofstream out((directory / "filler").string(), std::ios::binary);
  const std::string block(4096, 'f');
  // Flushing after each block brings a write error to the stream at once, and the failed stream
  // then ends the loop. The file stays behind and keeps the space taken until the test removes it.
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    out.flush();
  }
}

TEST(ClientLocksFullDiskTest, LocksTakenOnAFullDiskSurviveAndAFullDiskAtOpenIsAClearError) {
  SmallTmpfs disk("size=8m");
  // This check has to come before FillDisk, which writes until the file system under its directory
  // has no space left.
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
  }
  const boost::filesystem::path path(disk.File("db"));
  const boost::filesystem::path mount(disk.File(""));
  {
    LmdbTupleStore lmdb(path);
    WriteCoalescingTupleStore store(&lmdb, 10000);
    ClientLocksManager manager;
    manager.Initialize(&store);
    FillDisk(mount);
    // The store's map has its blocks already: locks still reach the disk.
    for (uint64_t n = 0; n < 200; ++n) {
      InTransaction(store, [&] {
        // The ranges 0-9, 10-19 and so on up to 1990-1999 do not overlap, so they count as 200
        // locks. Each has its own transaction, so the full disk is met by many commits, not one.
        ASSERT_TRUE(manager.Lock(7, Bytes(kF1, n * 10, n * 10 + 9), LockType::ProtectedWrite, n + 1).acquired);
      });
    }
    lmdb.Flush();
  }
  // Reopening needs no new blocks either.
  {
    LmdbTupleStore lmdb(path);
    ClientLocksManager manager;
    manager.Initialize(&lmdb);
    EXPECT_EQ(manager.GetStatistics()[5], 200u);
  }
  // A new store cannot be made on the full disk: a clear error.
  const Thrown thrown = ThrownBy<NotEnoughDiskSpaceException>(
      [&] { LmdbTupleStore other(boost::filesystem::path(disk.File("other"))); });
  EXPECT_NE(thrown.message.find("No space left on device"), std::string::npos) << thrown.message;

  // With the space back, the first database must still hold its 200 locks, untouched by the failed
  // attempt to create another one beside it. n = 199 gives the last range, 1990-1999.
  boost::filesystem::remove(mount / "filler");
  LmdbTupleStore lmdb(path);
  ClientLocksManager manager;
  manager.Initialize(&lmdb);
  EXPECT_EQ(manager.GetStatistics()[5], 200u);
  EXPECT_EQ(manager.GetLockType(7, Bytes(kF1, 1990, 1999)), LockType::ProtectedWrite);
}

}  // namespace

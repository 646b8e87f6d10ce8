// One file's client locks: nodes never conflict with themselves, re-locking
// the same keys replaces the level, and every change is mirrored as a
// client-lock record.
#include "KeyRangeLocking/ClientLockIntervalsManager.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "LockTestSupport.h"
#include "LogCapture.h"
#include "ThrownBy.h"

#include "KeyRangeLocking/ClientLock.h"

namespace {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;
using lock_test::CountingStore;
using lock_test::Records;

const FileId kFile(42, 1);

ClientLock Bytes(uint64_t start, uint64_t end) { return ClientLock{kFile, ClientLock::Range{start, end}}; }
ClientLock WholeFile() { return ClientLock{kFile, std::nullopt}; }

LockedInterval Of(NodeId node, const ClientLock& lock, uint64_t time = 0) {
  const MutableBufferPair keys = MakeIntervalKeys(lock);
  return LockedInterval(LockOwner::ForNode(node), ConstTuple(keys.first), ConstTuple(keys.second), time);
}

// The stored records as (owner, lock text, type, time).
struct Stored {
  NodeId owner;
  ClientLock lock;
  LockType type;
  uint64_t time;
  friend bool operator==(const Stored&, const Stored&) = default;
};
void PrintTo(const Stored& s, std::ostream* os) {
  *os << s.owner << " " << s.lock << KeyRangeLocking::LockTypeName(s.type) << " " << s.time;
}

std::vector<Stored> StoredRecords(const TupleKeyStore& store) {
  std::vector<Stored> stored;
  for (auto it = store.GetIterator(lock_test::Everything()); it->IsValid(); it->MoveNext()) {
    const ClientLockRecord record = DeserializeClientLockRecord(it->GetKey(), it->GetValue());
    stored.push_back({record.owner, record.lock, record.lockType, record.lockTime});
  }
  return stored;
}

class ClientLockIntervalsManagerTest : public ::testing::Test {
 protected:
  CountingStore store_;
  ClientLockIntervalsManager manager_{&store_};
};

TEST_F(ClientLockIntervalsManagerTest, ANodeUpgradesAndDowngradesItsOwnLockInPlace) {
  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(0, 99), 10), LockType::ConcurrentRead).acquired);
  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(0, 99), 20), LockType::Exclusive).acquired);
  EXPECT_EQ(manager_.GetLockCounts(), (std::array<uint64_t, 5>{1, 0, 0, 0, 0}));
  EXPECT_EQ(StoredRecords(store_), (std::vector<Stored>{{7, Bytes(0, 99), LockType::Exclusive, 20}}));

  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(0, 99), 30), LockType::ProtectedRead).acquired);
  EXPECT_EQ(manager_.GetLockTypeForInterval(Of(7, Bytes(0, 99))), LockType::ProtectedRead);
  EXPECT_EQ(manager_.GetTotalLockCount(), 1u);
  EXPECT_EQ(StoredRecords(store_), (std::vector<Stored>{{7, Bytes(0, 99), LockType::ProtectedRead, 30}}));
}

TEST_F(ClientLockIntervalsManagerTest, OwnOverlappingLocksWithOtherKeysStayAndNeverBlock) {
  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(0, 99)), LockType::Exclusive).acquired);
  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(50, 149)), LockType::Exclusive).acquired);
  ASSERT_TRUE(manager_.Lock(Of(7, WholeFile()), LockType::ProtectedWrite).acquired);
  EXPECT_EQ(manager_.GetTotalLockCount(), 3u);
  EXPECT_EQ(StoredRecords(store_).size(), 3u);
}

TEST_F(ClientLockIntervalsManagerTest, AnotherNodesConflictRefusesAndNamesItsOldestInterval) {
  ASSERT_TRUE(manager_.Lock(Of(8, Bytes(0, 9), 500), LockType::ConcurrentRead).acquired);
  ASSERT_TRUE(manager_.Lock(Of(8, Bytes(5, 20), 300), LockType::ConcurrentWrite).acquired);
  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(0, 9), 100), LockType::ConcurrentRead).acquired);
  const int commits = store_.commits;

  const ClientLockIntervalsManager::AcquireLockResult result =
      manager_.Lock(Of(7, Bytes(0, 9)), LockType::Exclusive);
  EXPECT_FALSE(result.acquired);
  ASSERT_NE(result.conflict, nullptr);
  EXPECT_EQ(*result.conflict, Of(8, Bytes(5, 20)));
  EXPECT_EQ(store_.commits, commits);
  EXPECT_EQ(manager_.GetLockTypeForInterval(Of(7, Bytes(0, 9))), LockType::ConcurrentRead);

  // A whole-file lock never meets range locks.
  EXPECT_TRUE(manager_.Lock(Of(7, WholeFile()), LockType::Exclusive).acquired);
}

TEST_F(ClientLockIntervalsManagerTest, OverrideToNilRemovesTheLockAndItsRecord) {
  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(0, 9)), LockType::ProtectedWrite).acquired);
  ASSERT_TRUE(manager_.Lock(Of(8, Bytes(0, 9)), LockType::ConcurrentRead).acquired);
  manager_.LockOverride(Of(7, Bytes(0, 9)), LockType::Nil);
  EXPECT_EQ(manager_.GetLockTypeForInterval(Of(7, Bytes(0, 9))), std::nullopt);
  EXPECT_EQ(StoredRecords(store_), (std::vector<Stored>{{8, Bytes(0, 9), LockType::ConcurrentRead, 0}}));

  manager_.UnlockInterval(Of(8, Bytes(0, 9)));
  EXPECT_FALSE(manager_.HasLocks());
  EXPECT_TRUE(StoredRecords(store_).empty());
}

TEST_F(ClientLockIntervalsManagerTest, TheLevelHeldIsThatOfExactlyTheSameOwnerAndKeys) {
  ASSERT_TRUE(manager_.Lock(Of(7, Bytes(0, 9)), LockType::ConcurrentWrite).acquired);
  EXPECT_EQ(manager_.GetLockTypeForInterval(Of(7, Bytes(0, 9))), LockType::ConcurrentWrite);
  EXPECT_EQ(manager_.GetLockTypeForInterval(Of(7, Bytes(0, 8))), std::nullopt);
  EXPECT_EQ(manager_.GetLockTypeForInterval(Of(8, Bytes(0, 9))), std::nullopt);
  LockedInterval otherHolder = Of(7, Bytes(0, 9));
  otherHolder.owner.lockId = 3;
  EXPECT_EQ(manager_.GetLockTypeForInterval(otherHolder), std::nullopt);
}

TEST_F(ClientLockIntervalsManagerTest, TypesOutsideTheRequestableOnesAreRefused) {
  for (uint8_t value : {0, 6, 255}) {
    SCOPED_TRACE(static_cast<int>(value));
    EXPECT_THROW(manager_.Lock(Of(7, Bytes(0, 9)), static_cast<LockType>(value)), std::out_of_range);
  }
  EXPECT_EQ(
      MessageOf<std::out_of_range>([&] { manager_.RestoreInterval(Of(7, Bytes(0, 9)), static_cast<LockType>(6)); }),
      "array::at: __n (which is 5) >= _Nm (which is 5)");
  EXPECT_THROW(manager_.RestoreInterval(Of(7, Bytes(0, 9)), LockType::Nil), std::out_of_range);
  EXPECT_FALSE(manager_.HasLocks());
  EXPECT_EQ(store_.commits, 0);
}

TEST(ClientLockIntervalsManagerStoreTest, WithoutAStoreNothingIsWrittenNotEvenLater) {
  CountingStore store;
  ClientLockIntervalsManager manager(nullptr);
  manager.RestoreInterval(Of(7, Bytes(0, 9), 5), LockType::Exclusive);
  ASSERT_TRUE(manager.Lock(Of(8, WholeFile()), LockType::ConcurrentRead).acquired);
  manager.SetStore(&store);
  EXPECT_EQ(manager.GetStore(), &store);
  EXPECT_EQ(store.commits, 0);

  // Restored intervals count in conflicts; new changes are written.
  EXPECT_FALSE(manager.Lock(Of(8, Bytes(0, 0)), LockType::ConcurrentRead).acquired);
  ASSERT_TRUE(manager.Lock(Of(8, Bytes(10, 10)), LockType::ConcurrentRead).acquired);
  EXPECT_EQ(manager.Unlock(NodeId{7}), 1u);
  EXPECT_EQ(store.puts, 1);
  EXPECT_EQ(store.deletes, 1);
  EXPECT_EQ(StoredRecords(store), (std::vector<Stored>{{8, Bytes(10, 10), LockType::ConcurrentRead, 0}}));
}

TEST_F(ClientLockIntervalsManagerTest, LocksLogTheRequestTheStatesAndTheResult) {
  lock_test::ScopedLoggerLevel trace("LockingManager", Poco::Message::PRIO_TRACE);
  LogCapture log("LockingManager");
  ASSERT_TRUE(manager_.Lock(Of(7, WholeFile()), LockType::ProtectedRead).acquired);
  ASSERT_FALSE(manager_.Lock(Of(8, WholeFile()), LockType::Exclusive).acquired);
  EXPECT_EQ(
      log.Count(Poco::Message::PRIO_TRACE, "Lock called for NodeId: 7 LockId: 0 startKey (1, " + kFile.ToString() +
                                               ") endKey (1, " + kFile.ToString() + ") lock type ProtectedRead"),
      1)
      << log.Joined();
  EXPECT_EQ(log.Count(Poco::Message::PRIO_DEBUG, "Lock result 1"), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_DEBUG, "Lock result 0"), 1);
  EXPECT_EQ(log.Count("Before operation"), log.Count("After operation"));
  EXPECT_GE(log.Count("After operation"), 2);
}

}  // namespace

// Application locks of one node's handles: the own-writer exception, the
// privilege level that client locks must keep, and the file-lock keys.
#include "KeyRangeLocking/AppLocksManager.h"

#include <string>
#include <vector>

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "LockTestSupport.h"
#include "LogCapture.h"

#include "KeyRangeLocking/ClientLock.h"
#include "KeyRangeLocking/FileLockKeys.h"

namespace {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;

constexpr NodeId kNode = 4;
const FileId kFile(100, 2);
const FileId kOtherFile(101, 2);

LockOwner Handle(uint64_t number) { return LockOwner{kNode, number}; }

LockedInterval Bytes(uint64_t handle, uint64_t first, uint64_t last, const FileId& file = kFile) {
  const MutableBufferPair keys = FileLockKeys::ByteRangeKeys(file, first, last);
  return LockedInterval(Handle(handle), ConstTuple(keys.first), ConstTuple(keys.second));
}

LockedInterval WholeFile(uint64_t handle, const FileId& file = kFile) {
  const Tuple key = FileLockKeys::WholeFileKey(file);
  return LockedInterval(Handle(handle), key, key);
}

ClientLock ClientRange(uint64_t start, uint64_t end) { return ClientLock{kFile, ClientLock::Range{start, end}}; }
ClientLock ClientWhole() { return ClientLock{kFile, std::nullopt}; }

TEST(FileLockKeysTest, KeysDecodeAndAllByteRangesCoverEveryPositionButNotTheWholeFile) {
  const Tuple position = FileLockKeys::BytePositionKey(kFile, 77);
  EXPECT_EQ(FileLockKeys::GetFileId(position), kFile);
  EXPECT_TRUE(FileLockKeys::IsBytePosition(position));
  EXPECT_EQ(FileLockKeys::GetPosition(position), 77u);
  const Tuple whole = FileLockKeys::WholeFileKey(kFile);
  EXPECT_EQ(FileLockKeys::GetFileId(whole), kFile);
  EXPECT_FALSE(FileLockKeys::IsBytePosition(whole));

  const TupleRange all = FileLockKeys::AllByteRanges(kFile);
  const LockedInterval allBytes(Handle(1), ConstTuple(all.start), ConstTuple(all.end));
  EXPECT_TRUE(allBytes.Intersects(Bytes(2, 0, 0)));
  EXPECT_TRUE(allBytes.Intersects(Bytes(2, UINT64_MAX, UINT64_MAX)));
  EXPECT_FALSE(allBytes.Intersects(WholeFile(2)));
  EXPECT_FALSE(allBytes.Intersects(Bytes(2, 0, 10, kOtherFile)));
}

TEST(AppLocksManagerTest, AHandleMayReadUnderItsOwnProtectedWrite) {
  AppLocksManager manager;
  ASSERT_TRUE(manager.Lock(Bytes(1, 0, 99), LockType::ProtectedWrite));
  EXPECT_TRUE(manager.Lock(Bytes(1, 50, 149), LockType::ProtectedRead));
  EXPECT_EQ(manager.ListLockedRanges().size(), 2u);
  // Another handle gets no such pass.
  EXPECT_FALSE(manager.Lock(Bytes(2, 50, 149), LockType::ProtectedRead));
}

// A handle that locks what it holds already (a retry, a helper that locks
// what it touches) is never kept out by itself, as a process is not by its
// own fcntl locks: its exact range takes the new level, up or down, and goes
// with one unlock; a range beside or within its others is added. Another
// handle's lock still keeps it out, and a refusal changes nothing.
TEST(AppLocksManagerTest, AHandlesOwnLocksNeverKeepItOutAndItsExactRangeTakesTheNewLevel) {
  struct Case {
    const char* name;
    LockType held;
    LockedInterval asked;
    LockType level;
    size_t ranges;  // the handle's afterwards
    LockType onHeldRange;
  };
  const std::vector<Case> cases = {
      {"a read raised to a write", LockType::ProtectedRead, Bytes(1, 0, 99), LockType::ProtectedWrite, 1,
       LockType::ProtectedWrite},
      {"a read raised to exclusive", LockType::ProtectedRead, Bytes(1, 0, 99), LockType::Exclusive, 1,
       LockType::Exclusive},
      {"exclusive lowered to a read", LockType::Exclusive, Bytes(1, 0, 99), LockType::ProtectedRead, 1,
       LockType::ProtectedRead},
      {"the same lock again", LockType::Exclusive, Bytes(1, 0, 99), LockType::Exclusive, 1, LockType::Exclusive},
      {"bytes within it", LockType::Exclusive, Bytes(1, 10, 19), LockType::Exclusive, 2, LockType::Exclusive},
      {"bytes reaching past it", LockType::ProtectedRead, Bytes(1, 50, 149), LockType::ProtectedWrite, 2,
       LockType::ProtectedRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppLocksManager manager;
    ASSERT_TRUE(manager.Lock(Bytes(1, 0, 99), c.held));
    ASSERT_TRUE(manager.MayLock(c.asked, c.level));
    EXPECT_TRUE(manager.Lock(c.asked, c.level));
    EXPECT_EQ(manager.ListLockedRanges().size(), c.ranges);
    EXPECT_EQ(manager.GetPrivilegeLevel(ClientRange(0, 99)), c.onHeldRange);
    // Another handle meets what the handle holds now.
    EXPECT_EQ(manager.MayLock(Bytes(2, 0, 99), LockType::ConcurrentRead), c.onHeldRange != LockType::Exclusive);
    EXPECT_TRUE(manager.UnlockExactRange(Handle(1), c.asked.Start(), c.asked.End()));
    EXPECT_EQ(manager.HasActiveLocks(Handle(1)), c.ranges == 2) << "one unlock frees the asked range";
  }

  AppLocksManager shared;
  ASSERT_TRUE(shared.Lock(Bytes(1, 0, 99), LockType::ProtectedRead));
  ASSERT_TRUE(shared.Lock(Bytes(2, 0, 99), LockType::ProtectedRead));
  EXPECT_FALSE(shared.MayLock(Bytes(1, 0, 99), LockType::ProtectedWrite)) << "handle 2 reads the bytes";
  EXPECT_FALSE(shared.Lock(Bytes(1, 0, 99), LockType::ProtectedWrite));
  EXPECT_EQ(shared.ListLockedRanges().size(), 2u);
  EXPECT_EQ(shared.GetPrivilegeLevel(ClientRange(0, 99)), LockType::ProtectedRead);
}

TEST(AppLocksManagerTest, HandlesShareReadsAndExcludeTheRest) {
  AppLocksManager manager;
  EXPECT_TRUE(manager.Lock(Bytes(1, 0, 9), LockType::ConcurrentRead));
  EXPECT_TRUE(manager.Lock(Bytes(2, 0, 9), LockType::ConcurrentRead));
  EXPECT_FALSE(manager.Lock(Bytes(3, 0, 9), LockType::Exclusive));
  EXPECT_TRUE(manager.Lock(Bytes(3, 0, 9), LockType::Nil));
  EXPECT_FALSE(manager.HasActiveLocks(Handle(3)));
  // Ranges and the whole file are different targets.
  EXPECT_TRUE(manager.Lock(WholeFile(3), LockType::Exclusive));

  // The unlock forms the client uses.
  EXPECT_TRUE(manager.UnlockExactRange(Handle(1), FileLockKeys::BytePositionKey(kFile, 0),
                                       FileLockKeys::BytePositionKey(kFile, 9)));
  manager.UnlockAllWithinRange(Handle(2), FileLockKeys::AllByteRanges(kFile));
  EXPECT_TRUE(manager.Lock(Bytes(4, 5, 5), LockType::Exclusive));
  manager.Unlock(Handle(3));
  EXPECT_FALSE(manager.HasActiveLocks(Handle(3)));
  EXPECT_TRUE(manager.HasActiveLocks(Handle(4)));
}

TEST(AppLocksManagerTest, PrivilegeLevelIsTheStrongestLockOnExactlyTheClientLocksTarget) {
  AppLocksManager manager;
  EXPECT_EQ(manager.GetPrivilegeLevel(ClientRange(0, 99)), LockType::Nil);
  ASSERT_TRUE(manager.Lock(Bytes(1, 0, 99), LockType::ConcurrentRead));
  ASSERT_TRUE(manager.Lock(Bytes(2, 0, 99), LockType::ProtectedWrite));
  ASSERT_TRUE(manager.Lock(Bytes(3, 200, 299), LockType::Exclusive));
  ASSERT_TRUE(manager.Lock(Bytes(3, 0, 99, kOtherFile), LockType::Exclusive));

  struct Case {
    ClientLock lock;
    LockType level;
  };
  const std::vector<Case> cases = {
      {ClientRange(0, 99), LockType::ProtectedWrite},
      {ClientRange(0, 98), LockType::Nil},  // overlapping is not enough
      {ClientRange(1, 99), LockType::Nil},
      {ClientWhole(), LockType::Nil},  // ranges do not count for the whole file
      {ClientRange(200, 299), LockType::Exclusive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lock);
    EXPECT_EQ(manager.GetPrivilegeLevel(c.lock), c.level);
  }

  ASSERT_TRUE(manager.Lock(WholeFile(5), LockType::ConcurrentWrite));
  EXPECT_EQ(manager.GetPrivilegeLevel(ClientWhole()), LockType::ConcurrentWrite);
  // ... and the whole file does not count for a range.
  manager.Unlock(Handle(2));
  manager.Unlock(Handle(1));
  EXPECT_EQ(manager.GetPrivilegeLevel(ClientRange(0, 99)), LockType::Nil);
}

TEST(AppLocksManagerTest, LocksAndUnlocksLeaveTheStatesBeforeAndAfterInTheTraceLog) {
  AppLocksManager manager;
  lock_test::ScopedLoggerLevel trace("LockingManager", Poco::Message::PRIO_TRACE);
  LogCapture log("LockingManager");
  ASSERT_TRUE(manager.Lock(WholeFile(1), LockType::Exclusive));
  ASSERT_FALSE(manager.Lock(WholeFile(2), LockType::Exclusive));
  manager.Unlock(Handle(1));
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "Lock called for NodeId: 4 LockId: 1"), 1) << log.Joined();
  EXPECT_EQ(log.Count(Poco::Message::PRIO_DEBUG, "Lock result 1"), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_DEBUG, "Lock result 0"), 1);
  EXPECT_EQ(log.Count("Before operation LockingManager state:"), 3);
  EXPECT_EQ(log.Count("After operation LockingManager state:"), 3);
}

}  // namespace

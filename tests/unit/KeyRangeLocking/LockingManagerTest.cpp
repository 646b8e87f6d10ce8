// The lock vocabulary and the key-range lock manager: the compatibility
// table, conflict reports, exclusion, the unlock forms, listings, state
// texts, trace logging and the bags' mirroring into a store.
#include "KeyRangeLocking/LockingManager.h"

#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "LockTestSupport.h"
#include "LogCapture.h"
#include "ThrownBy.h"

#include "KeyStore/Common/TupleRange.h"

namespace {

using namespace lock_test;
using KeyRangeLocking::LockingManager;
using KeyRangeLocking::LockTypeName;
using Manager = LockingManager<LockedInterval>;

const LockOwner kAlice{1, 10};
const LockOwner kBob{2, 20};

template <typename T>
std::string Text(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// (type, owner node, first key, last key) of every listed interval.
struct Listed {
  LockType type;
  LockOwner owner;
  uint32_t first;
  uint32_t last;
  friend bool operator==(const Listed&, const Listed&) = default;
};
void PrintTo(const Listed& l, std::ostream* os) {
  *os << LockTypeName(l.type) << " " << l.owner << " [" << l.first << "," << l.last << "]";
}

std::vector<Listed> Listing(const Manager& manager) {
  std::vector<Listed> listed;
  for (const auto& [interval, type] : manager.ListLockedRanges()) {
    listed.push_back({type, interval.owner, interval.Start().Get(0).GetUInt32(), interval.End().Get(0).GetUInt32()});
  }
  return listed;
}

// ---- Vocabulary --------------------------------------------------------------

TEST(LockedIntervalTest, ClosedRangesIntersectWhenTheyShareAKey) {
  struct Case {
    uint32_t a1, a2, b1, b2;
    bool intersects;
  };
  const std::vector<Case> cases = {
      {1, 5, 3, 9, true},   // overlap
      {1, 5, 5, 9, true},   // touching at one key
      {1, 9, 3, 4, true},   // containment
      {4, 4, 1, 4, true},   // one-key range at the end of the other
      {4, 4, 4, 8, true},   // ... and at its start
      {4, 4, 4, 4, true},   // the same single key
      {1, 4, 5, 9, false},  // adjacent but disjoint
      {7, 7, 1, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a1 << "-" << c.a2 << " vs " << c.b1 << "-" << c.b2);
    const LockedInterval a = Interval(kAlice, c.a1, c.a2);
    const LockedInterval b = Interval(kBob, c.b1, c.b2);
    EXPECT_EQ(a.Intersects(b), c.intersects);
    EXPECT_EQ(b.Intersects(a), c.intersects);
  }
}

TEST(LockedIntervalTest, EqualityIsOwnerAndRangeButNeverTheTime) {
  EXPECT_TRUE(Interval(kAlice, 1, 2).SameRange(Interval(kBob, 1, 2)));
  EXPECT_FALSE(Interval(kAlice, 1, 2).SameRange(Interval(kAlice, 1, 3)));
  EXPECT_EQ(Interval(kAlice, 1, 2, 5), Interval(kAlice, 1, 2, 99));
  EXPECT_FALSE(Interval(kAlice, 1, 2) == Interval(kBob, 1, 2));
  // Two holders of one node are different owners.
  EXPECT_FALSE(LockOwner::ForNode(3) == (LockOwner{3, 7}));
  EXPECT_TRUE(LockOwner::ForNode(3) < (LockOwner{3, 7}));
  EXPECT_TRUE((LockOwner{2, 9}) < (LockOwner{3, 0}));
  EXPECT_FALSE((LockOwner{3, 0}) < (LockOwner{3, 0}));
}

TEST(LockedIntervalTest, TextForms) {
  EXPECT_EQ(Text(LockOwner::ForNode(3)), "NodeId: 3 LockId: 0");
  EXPECT_EQ(Text(Interval(LockOwner{4294967295u, 18446744073709551615ull}, 1, 2)),
            "Interval [(1), (2)] LockOwner NodeId: 4294967295 LockId: 18446744073709551615");
  const std::vector<std::string> names = {"Nil",           "ConcurrentRead", "ConcurrentWrite",
                                          "ProtectedRead", "ProtectedWrite", "Exclusive"};
  for (size_t value = 0; value < names.size(); ++value) {
    EXPECT_EQ(Text(static_cast<LockType>(value)), names[value]);
  }
  EXPECT_EQ(Text(static_cast<LockType>(6)), "");
  EXPECT_EQ(Text(static_cast<LockType>(255)), "");
}

// ---- Compatibility ---------------------------------------------------------

// Every pair of the six modes, held by one owner and requested by another,
// on an overlapping and on a disjoint range. The expectations are the
// published table, written out here rather than derived from the code.
TEST(LockCompatibilityTest, EveryPairOfModesOnOverlappingAndDisjointRanges) {
  constexpr bool y = true, n = false;
  // [requested][held], Nil .. Exclusive.
  constexpr std::array<std::array<bool, 6>, 6> kTable = {{
      {y, y, y, y, y, y},
      {y, y, y, y, y, n},
      {y, y, y, n, n, n},
      {y, y, n, y, n, n},
      {y, y, n, n, n, n},
      {y, n, n, n, n, n},
  }};
  for (int overlapping = 0; overlapping < 2; ++overlapping) {
    for (size_t held = 0; held < 6; ++held) {
      for (size_t requested = 0; requested < 6; ++requested) {
        const auto heldType = static_cast<LockType>(held);
        const auto requestedType = static_cast<LockType>(requested);
        SCOPED_TRACE(testing::Message() << "held " << LockTypeName(heldType) << ", requested "
                                        << LockTypeName(requestedType)
                                        << (overlapping ? ", overlapping" : ", disjoint"));
        Manager manager;
        ASSERT_TRUE(manager.Lock(Interval(kAlice, 10, 20), heldType));
        const LockedInterval wanted = overlapping ? Interval(kBob, 20, 30) : Interval(kBob, 21, 30);
        const bool expected = !overlapping || kTable[requested][held];

        bool granted = false;
        ASSERT_NO_THROW(granted = manager.Lock(wanted, requestedType));
        EXPECT_EQ(granted, expected);

        std::vector<Listed> listing;
        if (heldType != LockType::Nil) {
          listing.push_back({heldType, kAlice, 10, 20});
        }
        if (expected && requestedType != LockType::Nil) {
          listing.push_back({requestedType, kBob, overlapping ? 20u : 21u, 30});
        }
        if (listing.size() == 2 && listing[1].type < listing[0].type) {
          std::swap(listing[0], listing[1]);
        }
        EXPECT_EQ(Listing(manager), listing);
      }
    }
  }
}

TEST(LockCompatibilityTest, ATypeAboveExclusiveIsRefusedBeforeAnythingIsLookedAt) {
  Manager manager;
  EXPECT_THROW(manager.Lock(Interval(kAlice, 1, 2), static_cast<LockType>(6)), std::out_of_range);
  EXPECT_THROW(manager.CanAcquireLock(static_cast<LockType>(9), Interval(kAlice, 1, 2)), std::out_of_range);
  EXPECT_TRUE(manager.ListLockedRanges().empty());
}

// ---- Conflicts and exclusion -------------------------------------------------

TEST(LockConflictTest, TheRefusalNamesTheOldestConflictAndOnEqualTimesTheEarlierColumn) {
  {
    Manager manager;
    ASSERT_TRUE(manager.Lock(Interval({5, 0}, 5, 6, 100), LockType::ConcurrentRead));
    ASSERT_TRUE(manager.Lock(Interval({4, 0}, 4, 9, 100), LockType::ProtectedRead));
    // Older, but behind another conflict of its bag: each bag reports its
    // first conflict only.
    ASSERT_TRUE(manager.Lock(Interval({3, 0}, 1, 5, 50), LockType::ProtectedRead));

    // Exclusive conflicts with both bags at time 100: the ConcurrentRead
    // column comes first.
    auto [granted, conflict] = manager.CanAcquireLock(LockType::Exclusive, Interval(kBob, 5, 5));
    EXPECT_FALSE(granted);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->owner, (LockOwner{5, 0}));

    // ProtectedWrite does not conflict with ConcurrentRead.
    std::tie(granted, conflict) = manager.CanAcquireLock(LockType::ProtectedWrite, Interval(kBob, 5, 5));
    EXPECT_FALSE(granted);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->owner, (LockOwner{4, 0}));

    std::tie(granted, conflict) = manager.CanAcquireLock(LockType::Exclusive, Interval(kBob, 10, 12));
    EXPECT_TRUE(granted);
    EXPECT_EQ(conflict, nullptr);
  }
  {
    // A later column with an older lock wins.
    Manager manager;
    ASSERT_TRUE(manager.Lock(Interval({5, 0}, 5, 6, 100), LockType::ConcurrentRead));
    ASSERT_TRUE(manager.Lock(Interval({6, 0}, 5, 6, 99), LockType::ConcurrentWrite));
    const auto [granted, conflict] = manager.CanAcquireLock(LockType::Exclusive, Interval(kBob, 6, 7));
    EXPECT_FALSE(granted);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->owner, (LockOwner{6, 0}));
  }
}

TEST(LockConflictTest, ConcurrentReadPassesAProtectedWriteThatRefusesConcurrentWrite) {
  Manager manager;
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 10), LockType::ProtectedWrite));
  EXPECT_TRUE(manager.Lock(Interval(kBob, 5, 6), LockType::ConcurrentRead));
  auto [granted, conflict] = manager.CanAcquireLock(LockType::ConcurrentWrite, Interval(kBob, 5, 6));
  EXPECT_FALSE(granted);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(*conflict, Interval(kAlice, 1, 10));
}

TEST(LockConflictTest, OwnLocksConflictUnlessTheCallerExcludesThem) {
  Manager manager;
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 10), LockType::Exclusive));
  EXPECT_FALSE(manager.Lock(Interval(kAlice, 10, 12), LockType::ConcurrentRead));
  // Nil passes even someone's Exclusive and leaves nothing behind.
  EXPECT_TRUE(manager.Lock(Interval(kBob, 1, 10), LockType::Nil));

  const Manager::RemovePred aliceNode = [](const LockedInterval& held) {
    return held.owner.nodeId == kAlice.nodeId;
  };
  EXPECT_TRUE(manager.Lock(Interval(kAlice, 10, 12), LockType::ConcurrentRead, aliceNode));
  // Without the predicate the same request is refused to anyone.
  EXPECT_FALSE(manager.Lock(Interval(kBob, 10, 12), LockType::ConcurrentRead));
  EXPECT_EQ(Listing(manager),
            (std::vector<Listed>{{LockType::ConcurrentRead, kAlice, 10, 12}, {LockType::Exclusive, kAlice, 1, 10}}));
}

// ---- Unlocking ---------------------------------------------------------------

TEST(LockReleaseTest, ExactRangeRemovesOneIntervalPerCallStrongestFirst) {
  Manager manager;
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 5), LockType::ProtectedRead));
  ASSERT_TRUE(
      manager.Lock(Interval(kAlice, 1, 5), LockType::ProtectedWrite, [](const LockedInterval&) { return true; }));
  ASSERT_TRUE(manager.Lock(Interval(kBob, 1, 5), LockType::ConcurrentRead));

  EXPECT_FALSE(manager.UnlockExactRange(kAlice, Key(1), Key(4)));
  EXPECT_TRUE(manager.UnlockExactRange(kAlice, Key(1), Key(5)));
  EXPECT_EQ(Listing(manager),
            (std::vector<Listed>{{LockType::ConcurrentRead, kBob, 1, 5}, {LockType::ProtectedRead, kAlice, 1, 5}}));
  EXPECT_TRUE(manager.UnlockExactRange(kAlice, Key(1), Key(5)));
  EXPECT_FALSE(manager.UnlockExactRange(kAlice, Key(1), Key(5)));
  EXPECT_EQ(Listing(manager), (std::vector<Listed>{{LockType::ConcurrentRead, kBob, 1, 5}}));
}

TEST(LockReleaseTest, WithinARangeRemovesOverlappingIntervalsWholeAndOnlyTheOwners) {
  Manager manager;
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 100), LockType::ConcurrentRead));   // sticks out
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 40, 45), LockType::ConcurrentWrite));  // inside
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 200, 210), LockType::Exclusive));      // disjoint
  ASSERT_TRUE(manager.Lock(Interval(kBob, 41, 42), LockType::ConcurrentRead));     // other owner

  const Tuple start = Key(40);
  const Tuple end = Key(50);
  manager.UnlockAllWithinRange(kAlice, TupleRange(start.GetRange(), end.GetRange()));
  EXPECT_EQ(Listing(manager), (std::vector<Listed>{{LockType::ConcurrentRead, kBob, 41, 42},
                                                   {LockType::Exclusive, kAlice, 200, 210}}));
}

TEST(LockReleaseTest, ByOwnerAndByNodeWithCountsAndActivity) {
  Manager manager;
  const LockOwner aliceOther{kAlice.nodeId, 11};
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 1), LockType::ConcurrentRead));
  ASSERT_TRUE(manager.Lock(Interval(aliceOther, 2, 2), LockType::Exclusive));
  ASSERT_TRUE(manager.Lock(Interval(aliceOther, 3, 3), LockType::ProtectedWrite));
  ASSERT_TRUE(manager.Lock(Interval(kBob, 4, 4), LockType::ConcurrentWrite));

  EXPECT_TRUE(manager.HasActiveLocks(kAlice));
  manager.Unlock(kAlice);
  EXPECT_FALSE(manager.HasActiveLocks(kAlice));
  EXPECT_TRUE(manager.HasActiveLocks(kAlice.nodeId));

  EXPECT_EQ(manager.Unlock(kAlice.nodeId), 2u);
  EXPECT_FALSE(manager.HasActiveLocks(kAlice.nodeId));
  EXPECT_EQ(manager.Unlock(kAlice.nodeId), 0u);
  EXPECT_EQ(manager.Unlock(NodeId{77}), 0u);
  EXPECT_TRUE(manager.HasActiveLocks(kBob.nodeId));
}

TEST(LockReleaseTest, RemovalKeepsTheOrderOfWhatRemains) {
  Manager manager;
  for (uint32_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(manager.Lock(Interval(n % 2 ? kAlice : kBob, n, n), LockType::ConcurrentRead));
  }
  manager.Unlock(kBob);
  EXPECT_EQ(Listing(manager), (std::vector<Listed>{{LockType::ConcurrentRead, kAlice, 1, 1},
                                                   {LockType::ConcurrentRead, kAlice, 3, 3},
                                                   {LockType::ConcurrentRead, kAlice, 5, 5}}));
}

// ---- State texts and trace logging -----------------------------------------

TEST(LockStateTextTest, DescribesEachNonEmptyTypeAscendingOrSaysNothingIsHeld) {
  Manager manager;
  EXPECT_EQ(manager.GetLockingStateDescription("P"),
            "P LockingManager state:\nNo locks acquired in locking manager");
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 2), LockType::Exclusive));
  ASSERT_TRUE(manager.Lock(Interval(kBob, 3, 3), LockType::ConcurrentRead));
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 4, 4), LockType::ConcurrentRead));
  EXPECT_EQ(manager.GetLockingStateDescription("P"),
            "P LockingManager state:\n"
            "ConcurrentRead intervals: Interval [(3), (3)] LockOwner NodeId: 2 LockId: 20 "
            "Interval [(4), (4)] LockOwner NodeId: 1 LockId: 10 \n"
            "Exclusive intervals: Interval [(1), (2)] LockOwner NodeId: 1 LockId: 10 ");
}

TEST(LockStateTextTest, EveryUnlockLogsTheCallAndTheStateBeforeAndAfterAtTraceLevel) {
  Manager manager;
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 2), LockType::Exclusive));
  {
    // Below trace level nothing is logged.
    LogCapture quiet("LockingManager");
    ScopedLoggerLevel debug("LockingManager", Poco::Message::PRIO_DEBUG);
    manager.Unlock(kBob);
    EXPECT_EQ(quiet.Lines().size(), 0u) << quiet.Joined();
  }
  ScopedLoggerLevel trace("LockingManager", Poco::Message::PRIO_TRACE);
  LogCapture log("LockingManager");
  const Tuple start = Key(1);
  const Tuple end = Key(2);
  manager.Unlock(kBob);
  manager.Unlock(NodeId{9});
  manager.UnlockAllWithinRange(kBob, TupleRange(start.GetRange(), end.GetRange()));
  EXPECT_TRUE(manager.UnlockExactRange(kAlice, start, end));

  EXPECT_EQ(log.Count("Unlock called for lockowner NodeId: 2 LockId: 20"), 1);
  EXPECT_EQ(log.Count("Unlock called for nodeId 9"), 1);
  EXPECT_EQ(log.Count("UnlockAllWithinRange called for NodeId: 2 LockId: 20 range {(1), (2)}"), 1);
  EXPECT_EQ(log.Count("Unlock called for NodeId: 1 LockId: 10 startKey (1) endKey (2)"), 1);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "Before operation LockingManager state:"), 4);
  EXPECT_EQ(log.Count(Poco::Message::PRIO_TRACE, "After operation LockingManager state:"), 4);
  // The last call removed the only lock: its after-state says so.
  const std::vector<std::pair<int, std::string>> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().second, "No locks acquired in locking manager");
}

// ---- Mirroring into a store ----------------------------------------------------

// A manager whose bags write records (key: the start key's number; value:
// the type) into a store, as the persisting subclasses do.
class StoredManager : public Manager {
 public:
  explicit StoredManager(TupleKeyStore* store) {
    for (LockType type : {LockType::ConcurrentRead, LockType::ConcurrentWrite, LockType::ProtectedRead,
                          LockType::ProtectedWrite, LockType::Exclusive}) {
      ReplaceBag(type, Bag(store, [type](const LockedInterval& interval) {
                   Tuple key;
                   key.Append(TupleElement(interval.owner.nodeId));
                   key.Append(interval.Start().Get(0));
                   Tuple value;
                   value.Append(TupleElement(static_cast<uint8_t>(type)));
                   return std::make_pair(key, value);
                 }));
    }
  }
};

TEST(LockStoreTest, OneRecordPerAddedIntervalAndOneDeletePerRemovedOne) {
  CountingStore store;
  StoredManager manager(&store);
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 1), LockType::ConcurrentRead));
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 2, 2), LockType::Exclusive));
  ASSERT_TRUE(manager.Lock(Interval(kBob, 3, 3), LockType::ConcurrentRead));
  ASSERT_FALSE(manager.Lock(Interval(kBob, 2, 2), LockType::ConcurrentRead));  // refused: no write
  EXPECT_EQ(store.puts, 3);
  EXPECT_EQ(store.commits, 3);
  EXPECT_EQ(Records(store), (std::vector<std::pair<std::string, std::string>>{
                                {"(1, 1)", "(1)"}, {"(1, 2)", "(5)"}, {"(2, 3)", "(1)"}}));

  // Two intervals of one node in two bags: one batch per bag.
  EXPECT_EQ(manager.Unlock(kAlice.nodeId), 2u);
  EXPECT_EQ(store.deletes, 2);
  EXPECT_EQ(store.commits, 5);
  EXPECT_EQ(manager.Unlock(kAlice.nodeId), 0u);
  EXPECT_EQ(store.commits, 5) << "nothing removed, nothing written";
  EXPECT_EQ(Records(store), (std::vector<std::pair<std::string, std::string>>{{"(2, 3)", "(1)"}}));
  EXPECT_EQ(store.reads, 2) << "only the test reads the store";
}

TEST(LockStoreTest, AFailedRecordWriteOrDeleteLeavesMemoryAsTheStoreHasIt) {
  CountingStore store;
  StoredManager manager(&store);
  ASSERT_TRUE(manager.Lock(Interval(kAlice, 1, 1), LockType::ProtectedRead));
  const std::string before = manager.GetLockingStateDescription("");
  store.failCommits = true;

  EXPECT_THROW(manager.Lock(Interval(kBob, 5, 5), LockType::Exclusive), NotEnoughDiskSpaceException);
  EXPECT_THROW(manager.UnlockExactRange(kAlice, Key(1), Key(1)), NotEnoughDiskSpaceException);
  EXPECT_THROW(manager.Unlock(kAlice), NotEnoughDiskSpaceException);
  EXPECT_EQ(manager.GetLockingStateDescription(""), before);
  // The refused write does not block the range in memory.
  EXPECT_TRUE(manager.CanAcquireLock(LockType::Exclusive, Interval(kAlice, 5, 5)).first);

  store.failCommits = false;
  EXPECT_TRUE(manager.Lock(Interval(kBob, 5, 5), LockType::Exclusive));
  EXPECT_EQ(Records(store),
            (std::vector<std::pair<std::string, std::string>>{{"(1, 1)", "(3)"}, {"(2, 5)", "(5)"}}));
}

}  // namespace

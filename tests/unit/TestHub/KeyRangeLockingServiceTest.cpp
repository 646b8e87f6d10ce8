// The hub's key-range locking service, reached by several nodes, each an
// actor system of its own with its key-range locking proxy, over the real
// TCP transport with TLS on 127.0.0.1. Time on the hub is a clock the test
// moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "HubClient.h"
#include "HubKeyRangeLockingService.h"
#include "KeyRangeLocking/FileLockKeys.h"
#include "KeyRangeLocking/KeyRangeLockingProxy.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestHub.h"

namespace {

using namespace std::chrono_literals;
using KeyRangeLocking::KeyRangeLockingBase;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockParams;
using KeyRangeLocking::LockRangeParams;
using KeyRangeLocking::LockType;
using KeyRangeLocking::UnlockRangeParams;
using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;
using TestHub::KeyRangeLockDecision;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

// What a lock covers: a file's whole-file key or a byte range of it.
struct Target {
  FileId file;
  bool wholeFile = false;
  uint64_t first = 0;
  uint64_t last = 0;
};

Target WholeFile(uint64_t file) { return Target{FileId(Version(1, file)), true}; }
Target Bytes(uint64_t file, uint64_t first, uint64_t last) {
  return Target{FileId(Version(1, file)), false, first, last};
}

LockRangeParams Range(LockOwner owner, LockType type, const Target& target, uint64_t retention = 60) {
  LockRangeParams range;
  range.owner = owner;
  range.lockType = type;
  range.retentionTime = retention;
  if (target.wholeFile) {
    const Tuple key = FileLockKeys::WholeFileKey(target.file);
    range.start = MutableBuffer(key.GetRange());
    range.end = MutableBuffer(key.GetRange());
  } else {
    std::tie(range.start, range.end) = FileLockKeys::ByteRangeKeys(target.file, target.first, target.last);
  }
  return range;
}

UnlockRangeParams Release(LockOwner owner, const Target& target) {
  LockRangeParams range = Range(owner, LockType::Nil, target);
  return UnlockRangeParams{owner, std::move(range.start), std::move(range.end)};
}

// The lock decisions the hub announces, for a test that waits for one.
class Decisions {
 public:
  void Add(const KeyRangeLockDecision& decision) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      decisions_.push_back(decision);
    }
    changed_.notify_all();
  }
  /// Whether the node was refused within a minute (a safety net only).
  bool AwaitRefusal(NodeId node) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      for (const KeyRangeLockDecision& decision : decisions_) {
        if (decision.node == node && !decision.granted) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KeyRangeLockDecision> decisions_;
};

// One node: its own actor system, connection and proxy.
class Node {
 public:
  Node(const Hub& hub, NodeId id) : id_(id), client_(hub.CaPem(), kKelsum, hub.Port()) {
    ActorRef service = client_.Service("KeyRangeLockingService");
    proxy_ = client_.System().CreateActorOf(client_.System().GetDispatcher(), "KeyRangeLockingProxy", [service] {
      return new KeyRangeLocking::KeyRangeLockingProxy(service, nullptr);
    });
  }

  LockOwner Owner(uint64_t lockId = 0) const { return LockOwner{id_, lockId}; }

  bool Lock(std::vector<LockRangeParams> ranges, int64_t waitTime = 0) {
    LockParams params;
    params.ranges = std::move(ranges);
    params.waitTime = waitTime;
    return CallExternal(0, proxy_, &KeyRangeLockingBase::Lock, params).granted;
  }
  bool Lock(LockType type, const Target& target) { return Lock({Range(Owner(), type, target)}); }

  void UnlockNode(NodeId node) {
    CallExternal(0, proxy_, static_cast<void (KeyRangeLockingBase::*)(NodeId)>(&KeyRangeLockingBase::Unlock), node);
  }
  void UnlockOwner(const LockOwner& owner) {
    CallExternal(0, proxy_,
                 static_cast<void (KeyRangeLockingBase::*)(const LockOwner&)>(&KeyRangeLockingBase::Unlock), owner);
  }
  void UnlockRanges(const std::vector<UnlockRangeParams>& ranges) {
    CallExternal(0, proxy_, &KeyRangeLockingBase::UnlockRanges, ranges);
  }
  void Renew() { CallExternal(0, proxy_, &KeyRangeLockingBase::RenewLock, id_); }
  /// Awaited: also the proof that this node's earlier releases and renewals,
  /// sent ahead of it on the same connection, have been served.
  std::vector<LockRangeParams> List() { return CallExternal(0, proxy_, &KeyRangeLockingBase::ListLockedRanges); }

 private:
  NodeId id_;
  HubClient client_;
  ActorRef proxy_;
};

// "<node>/<lockId> <type> <first key>" per listed lock, in the hub's order.
std::vector<std::string> Texts(const std::vector<LockRangeParams>& ranges) {
  std::vector<std::string> texts;
  for (const LockRangeParams& range : ranges) {
    const ConstTuple start(range.start.Data(), range.start.Size());
    std::string where =
        FileLockKeys::IsBytePosition(start) ? "bytes@" + std::to_string(FileLockKeys::GetPosition(start)) : "file";
    texts.push_back(std::to_string(range.owner.nodeId) + "/" + std::to_string(range.owner.lockId) + " " +
                    std::string(KeyRangeLocking::LockTypeName(range.lockType)) + " " +
                    std::to_string(FileLockKeys::GetFileId(start).GetCounter()) + ":" + where);
  }
  return texts;
}

class KeyRangeLockingServiceTest : public ::testing::Test {
 protected:
  KeyRangeLockingServiceTest() {
    HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.lockTime = clock_;
    options.lockObserver = [this](const KeyRangeLockDecision& decision) { decisions_.Add(decision); };
    hub_ = std::make_unique<Hub>(std::move(options));
  }

  void Advance(std::chrono::milliseconds by) { clock_->Advance(by); }

  TempDir dir_;
  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Decisions decisions_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(KeyRangeLockingServiceTest, LocksOfTwoNodesCoexistExactlyAsTheCompatibilityTableSays) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  constexpr LockType kTypes[] = {LockType::ConcurrentRead, LockType::ConcurrentWrite, LockType::ProtectedRead,
                                 LockType::ProtectedWrite, LockType::Exclusive};
  // Rows: requested; columns: held; both in the order of kTypes.
  constexpr bool kCompatible[5][5] = {
      {true, true, true, true, false},    {true, true, false, false, false},   {true, false, true, false, false},
      {true, false, false, false, false}, {false, false, false, false, false},
  };
  // Node 1 holds bytes 100..199 or the whole file; node 2 asks for these.
  struct Placement {
    const char* name;
    bool heldWholeFile;
    bool askedWholeFile;
    uint64_t first;
    uint64_t last;
    bool overlaps;
  };
  constexpr Placement kPlacements[] = {
      {"the same whole file", true, true, 0, 0, true},
      {"overlapping bytes", false, false, 150, 249, true},
      {"bytes touching at the last byte", false, false, 199, 300, true},
      {"bytes inside", false, false, 120, 120, true},
      {"disjoint bytes", false, false, 200, 299, false},
      {"bytes of a wholly locked file", true, false, 0, 10, false},
  };

  uint64_t file = 0;
  for (const Placement& placement : kPlacements) {
    for (int held = 0; held < 5; ++held) {
      for (int asked = 0; asked < 5; ++asked) {
        ++file;  // a fresh file per case, so earlier cases do not interfere
        const Target heldTarget = placement.heldWholeFile ? WholeFile(file) : Bytes(file, 100, 199);
        const Target askedTarget =
            placement.askedWholeFile ? WholeFile(file) : Bytes(file, placement.first, placement.last);
        ASSERT_TRUE(a.Lock(kTypes[held], heldTarget));
        const bool expected = !placement.overlaps || kCompatible[asked][held];
        EXPECT_EQ(b.Lock(kTypes[asked], askedTarget), expected)
            << placement.name << ": " << KeyRangeLocking::LockTypeName(kTypes[asked]) << " asked while "
            << KeyRangeLocking::LockTypeName(kTypes[held]) << " is held";
      }
    }
  }
}

TEST_F(KeyRangeLockingServiceTest, ARequestIsGrantedWholeOrNotAtAllAndOnlyOtherOwnersStandInTheWay) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  ASSERT_TRUE(a.Lock(LockType::Exclusive, Bytes(1, 0, 99)));

  // The second range conflicts: the first is not kept either.
  EXPECT_FALSE(b.Lock({Range(b.Owner(), LockType::Exclusive, Bytes(2, 0, 9)),
                       Range(b.Owner(), LockType::ProtectedRead, Bytes(1, 50, 60))}));
  EXPECT_EQ(Texts(a.List()), (std::vector<std::string>{"1/0 Exclusive 1:bytes@0"}));

  // The owner's own lock does not stand in its way, and a lock held twice
  // is listed once; another holder of the same node is another owner.
  EXPECT_TRUE(a.Lock(LockType::ProtectedRead, Bytes(1, 50, 60)));
  EXPECT_TRUE(a.Lock(LockType::Exclusive, Bytes(1, 0, 99)));
  EXPECT_FALSE(a.Lock({Range(a.Owner(7), LockType::ConcurrentRead, Bytes(1, 10, 10))}));
  EXPECT_EQ(Texts(b.List()), (std::vector<std::string>{"1/0 ProtectedRead 1:bytes@50", "1/0 Exclusive 1:bytes@0"}));

  // Nil asks for nothing and is granted over anything; keys that are no
  // tuples, or a range that ends before it starts, are refused as errors.
  EXPECT_TRUE(b.Lock(LockType::Nil, Bytes(1, 0, 99)));
  LockRangeParams garbage = Range(b.Owner(), LockType::Exclusive, Bytes(3, 0, 1));
  garbage.start = MutableBuffer(MemRange("\xff\xff\xff", 3));
  EXPECT_THROW(b.Lock({garbage}), InvalidArgumentException);
  EXPECT_THROW(b.Lock(LockType::Exclusive, Bytes(3, 9, 1)), InvalidArgumentException);
  EXPECT_EQ(a.List().size(), 2u) << "nothing was held for the refused requests";
}

TEST_F(KeyRangeLockingServiceTest, AWaitingNodeGetsTheLockWhenTheHolderReleasesIt) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  Node c(*hub_, 3);
  ASSERT_TRUE(a.Lock(LockType::Exclusive, WholeFile(5)));

  std::future<bool> waiting = std::async(
      std::launch::async, [&] { return b.Lock({Range(b.Owner(), LockType::ProtectedWrite, WholeFile(5))}, 60); });
  ASSERT_TRUE(decisions_.AwaitRefusal(2)) << "node 2 never asked";
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "node 2 waits on";

  a.UnlockRanges({Release(a.Owner(), WholeFile(5))});
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(c.Lock(LockType::ProtectedRead, WholeFile(5))) << "the lock went to node 2";
  EXPECT_EQ(Texts(c.List()), (std::vector<std::string>{"2/0 ProtectedWrite 5:file"}));
}

TEST_F(KeyRangeLockingServiceTest, LocksOfANodeThatStopsRenewingDecayAfterItsRetentionTime) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  ASSERT_TRUE(a.Lock({Range(a.Owner(), LockType::Exclusive, WholeFile(1), 60),
                      Range(a.Owner(), LockType::ConcurrentWrite, Bytes(2, 0, 9), 60)}));

  Advance(59'999ms);
  EXPECT_FALSE(b.Lock(LockType::Exclusive, WholeFile(1))) << "just inside the retention";
  a.Renew();
  ASSERT_EQ(a.List().size(), 2u);

  Advance(40s);
  EXPECT_FALSE(b.Lock(LockType::Exclusive, WholeFile(1))) << "100 s after locking, 40 s after renewing";

  Advance(20s);
  EXPECT_TRUE(b.Lock(LockType::Exclusive, WholeFile(1))) << "60 s without renewal";
  EXPECT_EQ(Texts(b.List()), (std::vector<std::string>{"2/0 Exclusive 1:file"}))
      << "all of the silent node's locks went";
  a.Renew();  // too late: nothing comes back
  EXPECT_TRUE(b.Lock(LockType::Exclusive, Bytes(2, 5, 5)));

  // A granted lock renews all of its node's locks too.
  Advance(50s);
  ASSERT_TRUE(b.Lock(LockType::ConcurrentRead, Bytes(3, 0, 0)));
  Advance(50s);
  EXPECT_FALSE(a.Lock(LockType::ConcurrentRead, WholeFile(1))) << "100 s after locking, 50 s after the last lock";
  Advance(10s);
  EXPECT_TRUE(a.Lock(LockType::ConcurrentRead, WholeFile(1)));
}

TEST_F(KeyRangeLockingServiceTest, ANodeWhoseConnectionDropsLosesItsLocksOnceItsRetentionTimePasses) {
  Node b(*hub_, 2);
  {
    Node a(*hub_, 1);
    ASSERT_TRUE(a.Lock({Range(a.Owner(), LockType::ProtectedWrite, Bytes(1, 0, 99), 5)}));
    ASSERT_EQ(b.List().size(), 1u);
  }  // node 1 is gone with its connection, and renews no more

  EXPECT_FALSE(b.Lock(LockType::ConcurrentWrite, Bytes(1, 50, 50)));
  Advance(4'999ms);
  EXPECT_FALSE(b.Lock(LockType::ConcurrentWrite, Bytes(1, 50, 50)));
  Advance(1ms);
  EXPECT_TRUE(b.Lock(LockType::ConcurrentWrite, Bytes(1, 50, 50)));
}

TEST_F(KeyRangeLockingServiceTest, ReleasesTakeExactlyTheRangeTheOwnerOrTheNodeNamed) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  ASSERT_TRUE(a.Lock({Range(a.Owner(), LockType::ConcurrentRead, Bytes(1, 0, 99)),
                      Range(a.Owner(), LockType::ProtectedRead, Bytes(1, 0, 99)),
                      Range(a.Owner(), LockType::ConcurrentRead, Bytes(1, 100, 199)),
                      Range(a.Owner(7), LockType::ConcurrentRead, WholeFile(1))}));
  ASSERT_TRUE(b.Lock(LockType::ConcurrentRead, Bytes(1, 0, 99)));

  // An empty release and one of a range nobody holds in exactly that form
  // release nothing.
  a.UnlockRanges({});
  a.UnlockRanges({Release(a.Owner(), Bytes(1, 0, 98)), Release(a.Owner(7), Bytes(1, 0, 99))});
  EXPECT_EQ(a.List().size(), 5u);

  // By range: every level of that owner's exact range, nothing else.
  a.UnlockRanges({Release(a.Owner(), Bytes(1, 0, 99))});
  EXPECT_EQ(Texts(a.List()), (std::vector<std::string>{"1/0 ConcurrentRead 1:bytes@100", "1/7 ConcurrentRead 1:file",
                                                       "2/0 ConcurrentRead 1:bytes@0"}));
  // By owner: the node's other holder keeps its locks.
  a.UnlockOwner(a.Owner(7));
  EXPECT_EQ(Texts(a.List()),
            (std::vector<std::string>{"1/0 ConcurrentRead 1:bytes@100", "2/0 ConcurrentRead 1:bytes@0"}));
  // By node: all of the node's locks, and no other node's.
  ASSERT_TRUE(a.Lock({Range(a.Owner(3), LockType::ConcurrentRead, WholeFile(2))}));
  a.UnlockNode(1);
  EXPECT_EQ(Texts(a.List()), (std::vector<std::string>{"2/0 ConcurrentRead 1:bytes@0"}));
  EXPECT_TRUE(a.Lock(LockType::Exclusive, Bytes(1, 100, 199)));
}

TEST_F(KeyRangeLockingServiceTest, ALockOfTooManyRangesIsRefusedUnsentAndOneOfTheMostIsDecidedWhole) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  std::vector<LockRangeParams> most;
  for (uint64_t i = 0; i < KeyRangeLocking::kMaxRangesPerLock; ++i) {
    most.push_back(Range(a.Owner(), LockType::Exclusive, Bytes(1, i * 10, i * 10 + 4)));
  }
  std::vector<LockRangeParams> tooMany = most;
  tooMany.push_back(Range(a.Owner(), LockType::Exclusive, Bytes(2, 0, 0)));

  const uint64_t before = hub_->RequestCount();
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { a.Lock(tooMany); }).message,
            "Too many ranges in one lock request");
  EXPECT_EQ(hub_->RequestCount(), before) << "nothing was sent";

  ASSERT_TRUE(a.Lock(most));
  EXPECT_EQ(a.List().size(), KeyRangeLocking::kMaxRangesPerLock);
  EXPECT_FALSE(b.Lock(LockType::ConcurrentRead, Bytes(1, 52, 52)));
  EXPECT_TRUE(b.Lock(LockType::Exclusive, Bytes(1, 55, 59))) << "between two of them";
  const uint64_t last = (KeyRangeLocking::kMaxRangesPerLock - 1) * 10 + 4;
  EXPECT_FALSE(b.Lock(LockType::ConcurrentRead, Bytes(1, last, last))) << "the last";
  EXPECT_TRUE(b.Lock(LockType::ConcurrentRead, Bytes(1, last + 1, last + 1))) << "after the last";
}

}  // namespace

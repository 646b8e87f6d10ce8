// File locking across nodes through the hub over TLS on 127.0.0.1: each node
// has its own metadata store (LMDB) and file-locking client, and reaches the
// hub's metadata store (LMDB, with the file-locking procedures and the
// hub's collector) through the client's own metadata-store proxy. Time is
// virtual on both sides: the hub's polls and collector clock, the clients'
// decay clock and waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/ResumableActorHostBase.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "FileSystem/Locking/FileLockingGCSettings.h"
#include "HubClient.h"
#include "HubLockingNode.h"
#include "KeyRangeLocking/LockedInterval.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "TempDir.h"
#include "TestHub.h"
#include "FileLockingServiceTestSupport.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "TargetSettingsManager.h"
#include "TestDeadline.h"
#include "ThrownBy.h"

namespace {

using FileLockingTest::LockingStore;
using FileLockingTest::RecordingFileSystem;
using FileLockingTest::VirtualTiming;
using KeyRangeLocking::LockType;
using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

using HubLocking::ClientClock;
using HubLocking::kKelsum;
using HubLocking::Node;

/// Holds the hub's first retry of a blocking lock call, inside the hub, until
/// the test lets it go on; the hub's store serves the other calls meanwhile.
/// Its end, or its destructor when an assertion returns early, lets the
/// retry go on and takes the hook back.
class FirstRetryHold {
 public:
  explicit FirstRetryHold(VirtualTiming& timing) : timing_(timing) {
    timing_.OnPoll([this](int) {
      if (!armed_.exchange(false)) {
        return;
      }
      reached_.set_value();
      const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
      while (!goOn_ && std::chrono::steady_clock::now() < deadline) {
        ResumableActorHostBase::currentActor->AwaitDelay(0);
      }
      wentOn_ = true;
    });
  }
  FirstRetryHold(const FirstRetryHold&) = delete;
  FirstRetryHold& operator=(const FirstRetryHold&) = delete;
  ~FirstRetryHold() { End(); }

  /// Whether a retry reached the hold within the tests' deadline.
  bool Reached() { return reached_.get_future().wait_for(test_support::kDeadline) == std::future_status::ready; }
  void GoOn() { goOn_ = true; }
  /// Whether the held retry has gone on, within the tests' deadline.
  bool WentOn() const {
    return test_support::PollFor([this] { return wentOn_.load(); });
  }
  void End() {
    GoOn();
    timing_.OnPoll(nullptr);
  }

 private:
  VirtualTiming& timing_;
  std::promise<void> reached_;
  std::atomic<bool> armed_{true};
  std::atomic<bool> goOn_{false};
  std::atomic<bool> wentOn_{false};
};

class FileLockingHubTest : public ::testing::Test {
 protected:
  FileLockingHubTest() {
    HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.lockTime = hubClock_;
    options.fileLockingTiming = [this] { return hubTiming_.Make(); };
    hub_ = std::make_unique<Hub>(options);
  }

  std::unique_ptr<Node> StartNode(NodeId id, std::chrono::milliseconds leaseTrust = std::chrono::hours(1),
                                  std::shared_ptr<TargetSettings> settings = nullptr,
                                  std::chrono::milliseconds handOverAfter = std::chrono::milliseconds(0)) {
    return std::make_unique<Node>(*hub_,
                                  dir_.Path() / ("node" + std::to_string(id) + "-" + std::to_string(++starts_)), id,
                                  leaseTrust, std::move(settings), handOverAfter);
  }

  /// B holds the file's range Exclusive; A's blocking call for `late` is
  /// held at the hub's first retry until A gives up on it; B lets go, A's
  /// handle 2 is granted `held`, and the held retry goes on to its late grant.
  void GrantLateBeside(Node& a, Node& b, const FileId& file, LockType late, LockType held) {
    b.LinkFiles({file});
    ASSERT_TRUE(b.LockRange(file, 1, 0, 10, LockType::Exclusive));
    FirstRetryHold hold(hubTiming_);
    a.CapCallTime(std::chrono::milliseconds(300));
    auto first =
        std::async(std::launch::async, [&] { return a.LockRange(file, 1, 0, 10, late, WaitType::Blocking); });
    ASSERT_TRUE(hold.Reached());
    EXPECT_ANY_THROW(first.get()) << "A gave up waiting for the hub";
    a.CapCallTime(std::chrono::hours(1));
    b.Close(file, 1);
    b.AgeAndPass();
    ASSERT_TRUE(a.LockRange(file, 2, 0, 10, held));
    hold.GoOn();
    ASSERT_TRUE(hold.WentOn());
  }

  /// The nodes listed as holding `file`, ascending.
  static std::vector<NodeId> Holders(Node& observer, const FileId& file) {
    std::vector<NodeId> nodes;
    for (const FileLockEntry& entry : observer.Listed()) {
      if (entry.fileId == file) {
        nodes.push_back(entry.owner.nodeId);
      }
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  }

  TempDir dir_;
  const std::shared_ptr<ManualClock> hubClock_ =
      std::make_shared<ManualClock>(std::chrono::nanoseconds(0), std::chrono::milliseconds(1000000));
  VirtualTiming hubTiming_;
  std::unique_ptr<Hub> hub_;
  int starts_ = 0;
};

struct CompatibilityCase {
  LockType held;
  LockType asked;
  bool granted;
};

// Whole files: a whole-file ConcurrentWrite is held as ProtectedWrite.
TEST_F(FileLockingHubTest, WholeFileLocksOfTwoNodesFollowTheCompatibilityTable) {
  const std::vector<CompatibilityCase> cases = {
      {LockType::ConcurrentRead, LockType::ConcurrentRead, true},
      {LockType::ConcurrentRead, LockType::ProtectedRead, true},
      {LockType::ConcurrentRead, LockType::ProtectedWrite, true},
      {LockType::ConcurrentRead, LockType::Exclusive, false},
      {LockType::ProtectedRead, LockType::ProtectedRead, true},
      {LockType::ProtectedRead, LockType::ProtectedWrite, false},
      {LockType::ProtectedWrite, LockType::ConcurrentRead, true},
      {LockType::ProtectedWrite, LockType::ProtectedRead, false},
      {LockType::ConcurrentWrite, LockType::ConcurrentWrite, false},
      {LockType::Exclusive, LockType::ConcurrentRead, false},
  };
  auto a = StartNode(2), b = StartNode(3);
  uint64_t serial = 100;
  for (const CompatibilityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", asked " << c.asked);
    const FileId file(++serial, 5);
    ASSERT_TRUE(a->LockFile(file, 1, c.held));
    EXPECT_EQ(b->LockFile(file, 1, c.asked), c.granted);
  }
}

TEST_F(FileLockingHubTest, ByteRangesOfTwoNodesConflictOnlyWhereTheyOverlap) {
  struct RangeCase {
    uint64_t offset, length;
    LockType asked;
    bool granted;
  };
  // Node A holds bytes 100..199 at ProtectedWrite.
  const std::vector<RangeCase> cases = {
      {150, 10, LockType::ConcurrentRead, true},   // CR beside PW
      {150, 10, LockType::ProtectedRead, false},   // overlapping
      {199, 1, LockType::Exclusive, false},        // last byte
      {90, 11, LockType::ConcurrentWrite, false},  // first byte
      {0, 100, LockType::Exclusive, true},         // just before
      {200, 50, LockType::Exclusive, true},        // just after
  };
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(7, 5);
  ASSERT_TRUE(a->LockRange(file, 1, 100, 100, LockType::ProtectedWrite));
  uint64_t handle = 10;
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " " << c.asked);
    const bool granted = b->LockRange(file, ++handle, c.offset, c.length, c.asked);
    EXPECT_EQ(granted, c.granted);
    // Released at once, so that the next case meets only node A's range.
    if (granted) {
      b->UnlockRange(file, handle, c.offset, c.length);
    }
  }
}

TEST_F(FileLockingHubTest, ThreeNodesShareAReadLockAndKeepOutAWriter) {
  auto a = StartNode(2), b = StartNode(3), c = StartNode(4);
  const FileId file(8, 5);
  a->LinkFiles({file});
  ASSERT_TRUE(a->LockFile(file, 1, LockType::ProtectedRead));
  ASSERT_TRUE(b->LockFile(file, 1, LockType::ProtectedRead));
  EXPECT_FALSE(c->LockFile(file, 1, LockType::ProtectedWrite));
  EXPECT_TRUE(c->LockFile(file, 2, LockType::ConcurrentRead));
  EXPECT_EQ(Holders(*c, file), (std::vector<NodeId>{2, 3, 4}));
}

TEST_F(FileLockingHubTest, AWaitingNodeGetsTheRangeWhenTheHolderReleasesIt) {
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(9, 5);
  a->LinkFiles({file});
  ASSERT_TRUE(a->LockRange(file, 1, 0, 10, LockType::Exclusive));
  std::promise<void> waiting;
  b->clock.AtNextWait([&] { waiting.set_value(); });
  auto blocked = std::async(std::launch::async,
                            [&] { return b->LockRange(file, 1, 5, 10, LockType::Exclusive, WaitType::Blocking); });
  // Refused once: node B waits before trying again.
  waiting.get_future().get();
  a->UnlockRange(file, 1, 0, 10);
  a->AgeAndPass();
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(Holders(*a, file), std::vector<NodeId>{3});
}

// A non-blocking range lock that another node's lock refuses is answered
// after the hub's one attempt, without its retries. The holder still hears
// that the file is wanted: once its handle lets go, its next renewal wakes
// its release pass, which gives the client lock back without waiting for it
// to age, and the next attempt is granted.
TEST_F(FileLockingHubTest, ANonBlockingLockIsRefusedWithoutTheHubsRetriesAndTheHolderLetsGoForTheNextAttempt) {
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(30, 5);
  a->LinkFiles({file});
  ASSERT_TRUE(a->LockRange(file, 1, 0, 10, LockType::Exclusive));
  const int polls = hubTiming_.Polls();
  EXPECT_FALSE(b->LockRange(file, 1, 0, 10, LockType::Exclusive));
  EXPECT_EQ(hubTiming_.Polls(), polls) << "the hub retried a non-blocking lock";

  a->UnlockRange(file, 1, 0, 10);
  a->Renew();
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (!Holders(*b, file).empty() && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(Holders(*b, file).empty()) << "the holder kept the lock another node wants";
  EXPECT_TRUE(b->LockRange(file, 1, 0, 10, LockType::Exclusive));
  EXPECT_EQ(Holders(*a, file), std::vector<NodeId>{3});
  EXPECT_EQ(hubTiming_.Polls(), polls);
}

// Node B's blocking lock waits at the hub, in the hub's retries, while A
// holds it, and B's caller withdraws it (a program interrupted, or
// unlinking): B answers false at once, without the hub's answer. A lets go
// while the hub still holds B's attempt, and the hub grants the lock to the
// attempt nobody waits for: B gives it back as soon as that answer comes, so
// that C gets it at once. Each blocking lock: a byte range, the whole file
// of an open, and the directory a new entry is made in.
TEST_F(FileLockingHubTest, AWithdrawnBlockingLockAnswersAtOnceAndGivesBackWhatTheHubGrantsItAfterwards) {
  auto a = StartNode(2), b = StartNode(3), c = StartNode(4);
  struct Case {
    const char* name;
    std::function<bool(Node&, const FileId&, const std::stop_token&)> lock;
    std::function<void(Node&, const FileId&)> letGo;
  };
  const std::vector<Case> cases{
      {"byte range",
       [](Node& node, const FileId& file, const std::stop_token& withdrawal) {
         return node.LockRange(file, 1, 0, 10, LockType::Exclusive,
                               withdrawal.stop_possible() ? WaitType::Blocking : WaitType::NonBlocking, withdrawal);
       },
       [](Node& node, const FileId& file) { node.UnlockRange(file, 1, 0, 10); }},
      {"whole file",
       [](Node& node, const FileId& file, const std::stop_token& withdrawal) {
         return node.LockFile(file, 1, LockType::Exclusive, withdrawal);
       },
       [](Node& node, const FileId& file) { node.Close(file, 1); }},
      {"directory",
       [](Node& node, const FileId& file, const std::stop_token& withdrawal) {
         return FileLockingAdapter(node.client, KelsumVersion::V4).LockParent(file, withdrawal)->IsLocked();
       },
       [](Node& node, const FileId& file) { node.Call(&FileLocking::ReleaseClientLockExclusive, file); }},
  };
  uint64_t next = 31;
  for (const Case& kind : cases) {
    SCOPED_TRACE(kind.name);
    const FileId file(next++, 5);
    a->LinkFiles({file});
    ASSERT_TRUE(kind.lock(*a, file, {}));
    // The hub holds B's attempt at its first retry until the test lets it
    // go on; the store serves the other calls meanwhile.
    FirstRetryHold hold(hubTiming_);
    LogCapture log("FileLockingClient");
    std::stop_source withdrawal;
    auto waiting = std::async(std::launch::async, [&] { return kind.lock(*b, file, withdrawal.get_token()); });
    ASSERT_TRUE(hold.Reached());
    withdrawal.request_stop();
    EXPECT_EQ(waiting.wait_for(test_support::kDeadline), std::future_status::ready)
        << "B waited for the hub to answer an attempt nobody waits for";

    kind.letGo(*a, file);
    a->AgeAndPass();
    hold.GoOn();
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(log.WaitFor("locks the withdrawn LockFiles", test_support::kDeadline))
        << "B kept what the hub granted its withdrawn attempt";
    hold.End();
    EXPECT_TRUE(Holders(*c, file).empty());
    EXPECT_TRUE(kind.lock(*c, file, {}));
    EXPECT_EQ(Holders(*c, file), std::vector<NodeId>{4});
  }
}

TEST_F(FileLockingHubTest, ADeadNodesLocksGoAfterTheSilencePeriodWhileALivingNodesStay) {
  auto b = StartNode(3), c = StartNode(4);
  const FileId file(10, 5), other(11, 5);
  b->LinkFiles({file, other});
  {
    auto a = StartNode(2);
    ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
  }  // node A dies: no shutdown, no more renewals
  ASSERT_TRUE(c->LockFile(other, 1, LockType::Exclusive));
  // The first sweep first sees both holders.
  EXPECT_TRUE(hub_->ReleaseSilentLockHolders(kKelsum).empty());
  hubClock_->Advance(std::chrono::milliseconds(30000));
  c->Renew();
  EXPECT_TRUE(hub_->ReleaseSilentLockHolders(kKelsum).empty());
  EXPECT_FALSE(b->LockFile(file, 1, LockType::ConcurrentRead));
  hubClock_->Advance(std::chrono::milliseconds(1));
  c->Renew();
  EXPECT_EQ(hub_->ReleaseSilentLockHolders(kKelsum), std::vector<NodeId>{2});
  EXPECT_TRUE(b->LockFile(file, 1, LockType::ConcurrentRead));
  EXPECT_FALSE(b->LockFile(other, 1, LockType::ConcurrentRead));
  EXPECT_EQ(Holders(*b, other), std::vector<NodeId>{4});
}

// The hub sweeps on its own, as a deployed hub does: nobody asks here.
TEST_F(FileLockingHubTest, TheScheduledSweepReleasesADeadNodesLocksAndKeepsThoseOfANodeThatRenews) {
  hub_.reset();
  HubOptions options;
  options.stateDirectory = dir_.Path() / "sweeping-hub";
  options.kelsums = {kKelsum};
  options.lockTime = hubClock_;
  options.fileLockingTiming = [this] { return hubTiming_.Make(); };
  options.fileLockSweepPeriodMs = 10;
  hub_ = std::make_unique<Hub>(options);
  auto b = StartNode(3), c = StartNode(4);
  const FileId file(13, 5), other(14, 5);
  b->LinkFiles({file, other});
  {
    auto a = StartNode(2);
    ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
  }  // node A dies
  ASSERT_TRUE(c->LockFile(other, 1, LockType::Exclusive));
  // Each step keeps C's silence below the period and lets A's grow; the
  // sweeps run on the machine's time meanwhile, and each step's round trips
  // to the hub pace the loop.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  bool released = false;
  while (!released && std::chrono::steady_clock::now() < deadline) {
    hubClock_->Advance(std::chrono::milliseconds(20000));
    c->Renew();
    released = b->LockFile(file, 1, LockType::ConcurrentRead);
  }
  EXPECT_TRUE(released) << "no sweep released the dead node's locks";
  EXPECT_FALSE(b->LockFile(other, 1, LockType::ConcurrentRead));
  EXPECT_EQ(Holders(*b, other), std::vector<NodeId>{4});
}

// Node A is cut off from the hub longer than the collector waits: the hub
// takes its locks back, and B takes one of the files. A must not go on
// believing in its locks once the last renewal the hub heard is older than
// it trusts a lease, also while it still cannot reach the hub.
TEST_F(FileLockingHubTest, ANodeCutOffPastTheCollectorsTimeDropsItsLocksAndTakesThemAnewAtTheHub) {
  auto a = StartNode(2, ClientLockKeeper::kDefaultLeaseTrust), b = StartNode(3);
  const FileId taken(15, 5), kept(16, 5);
  b->LinkFiles({taken, kept});
  ASSERT_TRUE(a->LockFile(taken, 1, LockType::Exclusive));
  ASSERT_TRUE(a->LockFile(kept, 2, LockType::Exclusive));
  // The first sweep first sees A.
  EXPECT_TRUE(hub_->ReleaseSilentLockHolders(kKelsum).empty());
  // Cut off: nothing of A reaches the hub, on either side's clock.
  hubClock_->Advance(std::chrono::milliseconds(30001));
  a->clock.time->Advance(std::chrono::milliseconds(30001));
  EXPECT_EQ(hub_->ReleaseSilentLockHolders(kKelsum), std::vector<NodeId>{2});
  ASSERT_TRUE(b->LockFile(taken, 1, LockType::Exclusive));

  // A's own passes notice it, without the hub: both open handles lost
  // their locks.
  const uint64_t before = hub_->RequestCount();
  a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
  EXPECT_EQ(hub_->RequestCount(), before);
  EXPECT_EQ(a->fileSystem->Lost(), (std::vector<FileId>{taken, kept}));

  // Back in touch, A renews; its closed and reopened handles ask the hub.
  a->Renew();
  a->Close(taken, 1);
  a->Close(kept, 2);
  EXPECT_FALSE(a->LockFile(taken, 3, LockType::Exclusive)) << "B holds it now";
  EXPECT_TRUE(a->LockFile(kept, 4, LockType::Exclusive)) << "nobody else took it";
  EXPECT_EQ(Holders(*b, taken), std::vector<NodeId>{3});
  EXPECT_EQ(Holders(*b, kept), std::vector<NodeId>{2});
  EXPECT_FALSE(b->LockFile(kept, 2, LockType::ConcurrentRead));
}

// Node A wakes past its lease (a process stopped for longer than the
// collector waits) while its file system is busy in a long turn: the drop
// of A's locks waits to be heard there, and a renewal the hub answers comes
// first. The lease the file system reads before a write, and the push gate
// before a push, must stay distrusted until it has heard which handles lost
// their locks: trusted again at once, it would let the lost handle's write,
// or a push of what it wrote, over B's change of the file.
TEST_F(FileLockingHubTest, ARenewalBeforeTheFileSystemHeardOfADropLeavesTheLeaseDistrustedUntilItHas) {
  auto a = StartNode(2, ClientLockKeeper::kDefaultLeaseTrust), b = StartNode(3);
  const FileId file(17, 5);
  b->LinkFiles({file});
  ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
  EXPECT_TRUE(hub_->ReleaseSilentLockHolders(kKelsum).empty());
  hubClock_->Advance(std::chrono::milliseconds(30001));
  a->clock.time->Advance(std::chrono::milliseconds(30001));
  EXPECT_EQ(hub_->ReleaseSilentLockHolders(kKelsum), std::vector<NodeId>{2});
  ASSERT_TRUE(b->LockFile(file, 1, LockType::Exclusive));

  a->fileSystem->HoldLosses();
  auto pass = std::async(std::launch::async, [&] { a->Call(&FileLockingInternal::TriggerReleaseClientLocks); });
  ASSERT_TRUE(test_support::PollFor([&] { return a->fileSystem->ParkedLosses() == 1; }));
  a->Renew();
  EXPECT_FALSE(a->Lease()->Trusted()) << "renewed before the file system heard of the drop";
  a->fileSystem->HoldLosses(false);
  pass.get();
  EXPECT_EQ(a->fileSystem->Lost(), std::vector<FileId>{file});
  EXPECT_TRUE(a->Lease()->Trusted()) << "the renewal holds once the drop was heard";
  EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{3});
}

// The kelsum's "FileLockingGC" settings give the collector's wait: node A
// trusts its locks for less than that after its last renewal, and where they
// give none, for the default time under the collector's usual 30 s. Cut off
// from the hub, A keeps its locks up to the end of its trust and drops them
// the moment after, which comes before the collector may hand them to B. A
// wait below the floor of the settings, stored before the floor or by another
// client, is trusted for no more than A can honour: the wait less a renewal
// period and a release period, by which A's view of its renewals may lag the
// hub's (five sixths of 2 s would reach within a third of a second of it).
TEST_F(FileLockingHubTest, ANodeTrustsItsLocksForLessThanTheCollectorsWaitTheSettingsGive) {
  struct Case {
    const char* name;
    Config::SettingList settings;
    uint64_t collectorWaitMs;
    std::chrono::milliseconds trust;
  };
  const std::vector<Case> cases = {
      {"a wait of 10 s",
       {Config::Setting("FileLockingGC.Timeout", uint32_t{10})},
       10000,
       std::chrono::milliseconds(8333)},
      {"the hub's own wait",
       {Config::Setting("FileLockingGC.Timeout", uint32_t{0})},
       30000,
       ClientLockKeeper::kDefaultLeaseTrust},
      {"no setting", {}, 30000, ClientLockKeeper::kDefaultLeaseTrust},
      {"a wait of 5 s, below the floor",
       {Config::Setting("FileLockingGC.Timeout", uint32_t{5})},
       5000,
       std::chrono::milliseconds(3500)},
      {"a wait of 2 s, below the floor",
       {Config::Setting("FileLockingGC.Timeout", uint32_t{2})},
       2000,
       std::chrono::milliseconds(500)},
  };
  uint64_t serial = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.reset();
    HubOptions options;
    options.stateDirectory = dir_.Path() / ("hub-" + std::to_string(serial));
    options.kelsums = {kKelsum};
    options.lockTime = hubClock_;
    options.fileLockingTiming = [this] { return hubTiming_.Make(); };
    options.fileLockSilencePeriodMs = c.collectorWaitMs;
    hub_ = std::make_unique<Hub>(options);
    auto settings = std::make_shared<TargetSettings>();
    settings->Set(c.settings);
    auto a = StartNode(2, ClientLockKeeper::kDefaultLeaseTrust, settings), b = StartNode(3);
    const FileId file(++serial, 5);
    b->LinkFiles({file});
    ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
    // The first sweep first sees A.
    EXPECT_TRUE(hub_->ReleaseSilentLockHolders(kKelsum).empty());

    // Cut off: nothing of A reaches the hub, on either side's clock.
    const auto advance = [&](std::chrono::milliseconds by) {
      hubClock_->Advance(by);
      a->clock.time->Advance(by);
      a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
    };
    advance(c.trust);
    EXPECT_TRUE(a->fileSystem->Lost().empty()) << "A dropped its locks before its trust ended";
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(a->fileSystem->Lost(), std::vector<FileId>{file}) << "A still trusts its locks";
    advance(std::chrono::milliseconds(c.collectorWaitMs) - c.trust);
    EXPECT_EQ(hub_->ReleaseSilentLockHolders(kKelsum), std::vector<NodeId>{2});
    EXPECT_TRUE(b->LockFile(file, 1, LockType::Exclusive));
  }
}

// A collector's wait of 1 s leaves node A nothing it can honour: A trusts no
// lock for any time, so it keeps none. Its opens and the exclusive lock of a
// make are refused without a grant at the hub, where A would have held the
// file while its lease had already lapsed, and B takes the file.
TEST_F(FileLockingHubTest, ANodeThatCanHonourNoneOfTheCollectorsWaitKeepsNoLock) {
  hub_.reset();
  HubOptions options;
  options.stateDirectory = dir_.Path() / "hub-no-trust";
  options.kelsums = {kKelsum};
  options.lockTime = hubClock_;
  options.fileLockingTiming = [this] { return hubTiming_.Make(); };
  options.fileLockSilencePeriodMs = 1000;
  hub_ = std::make_unique<Hub>(options);
  auto settings = std::make_shared<TargetSettings>();
  settings->Set({Config::Setting("FileLockingGC.Timeout", uint32_t{1})});
  auto a = StartNode(2, ClientLockKeeper::kDefaultLeaseTrust, settings), b = StartNode(3);
  const FileId file(86, 5), directory(87, 5);
  b->LinkFiles({file, directory});
  EXPECT_FALSE(a->LockFile(file, 1, LockType::Exclusive));
  EXPECT_FALSE(a->LockRange(file, 2, 0, 10, LockType::ProtectedRead));
  EXPECT_FALSE(
      a->Call(&FileLocking::AcquireClientLockExclusive, directory, PrelockListGen::Empty, std::stop_token()));
  EXPECT_FALSE(a->Lease()->Trusted());
  EXPECT_TRUE(a->HeldClientLocks().empty());
  EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{});
  EXPECT_TRUE(b->LockFile(file, 1, LockType::Exclusive));
  EXPECT_TRUE(b->LockFile(directory, 2, LockType::Exclusive));
}

// Node A takes a file that B then wants: B's open waits at the hub, and A's
// next renewal tells A so. A keeps the file for its hand-over time after the
// grant, whatever the phase of that renewal: its program's opens meanwhile
// are A's own, and its closes give nothing back. Past that time the next
// close gives the file back at once, and B gets it. Handed on at the first
// close after the renewal, a file stays with each node of two that take turns
// on it for as long as the phases of their renewals say.
TEST_F(FileLockingHubTest, AWantedLockStaysWithItsNodeForTheHandOverTimeAfterItsGrant) {
  auto a = StartNode(2, std::chrono::hours(1), nullptr, std::chrono::milliseconds(1000)), b = StartNode(3);
  const FileId file(88, 5);
  b->LinkFiles({file});
  ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
  EXPECT_FALSE(b->LockFile(file, 1, LockType::Exclusive)) << "A holds the file";
  a->Renew();
  a->clock.time->Advance(std::chrono::milliseconds(999));
  // A file given back at the close would be blocked until the hub has the
  // give-back, and the open after it would ask the hub anew.
  const uint64_t before = hub_->RequestCount();
  a->Close(file, 1);
  a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
  ASSERT_TRUE(a->LockFile(file, 2, LockType::Exclusive));
  ASSERT_EQ(hub_->RequestCount() - before, 0u) << "A's turn is not over: the file is A's own";
  EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{2});
  a->clock.time->Advance(std::chrono::milliseconds(1));
  // The close blocks the file and wakes A's loop of passes, which gives it
  // back.
  a->Close(file, 2);
  EXPECT_TRUE(test_support::PollFor([&] { return Holders(*b, file).empty(); })) << "A's turn is over";
  EXPECT_TRUE(b->LockFile(file, 1, LockType::Exclusive));
}

// Programs whose turns each take two files: A's turn took the counter, and
// its call for the log waited at the hub past the hand-over time, while B
// kept the log. The log was asked within the counter's hand-over time, so it
// is of the same turn and ends its turn with the counter: B waits for it
// again, and A's close hands it on. Timed from its own late grant, the log
// stayed with A another hand-over time; each node then held the file the
// other waited for, a hand-over time each, and the two programs made two
// turns in each two and a half seconds, where in step they make hundreds.
TEST_F(FileLockingHubTest, ALockAskedInAnothersHandOverTimeEndsItsTurnWithItHoweverLongTheHubMadeItWait) {
  auto a = StartNode(2, std::chrono::hours(1), nullptr, std::chrono::milliseconds(1000)), b = StartNode(3);
  const FileId count(89, 5), log(89, 6);
  b->LinkFiles({count, log});
  ASSERT_TRUE(b->LockRange(log, 1, 0, 10, LockType::Exclusive));
  ASSERT_TRUE(a->LockRange(count, 1, 0, 10, LockType::Exclusive));
  a->Close(count, 1);
  // A's call for the log waits at the hub; B lets it go once A has waited
  // past the counter's hand-over time.
  FirstRetryHold hold(hubTiming_);
  auto blocked = std::async(std::launch::async,
                            [&] { return a->LockRange(log, 2, 0, 10, LockType::Exclusive, WaitType::Blocking); });
  ASSERT_TRUE(hold.Reached());
  a->clock.time->Advance(std::chrono::milliseconds(1100));
  b->Close(log, 1);
  b->AgeAndPass();
  hold.GoOn();
  ASSERT_TRUE(blocked.get());
  EXPECT_FALSE(b->LockRange(log, 1, 0, 10, LockType::Exclusive)) << "A holds the log";
  a->Renew();
  a->Close(log, 2);
  EXPECT_TRUE(test_support::PollFor([&] { return Holders(*b, log).empty(); })) << "A's turn with the log is over";
  EXPECT_TRUE(b->LockRange(log, 1, 0, 10, LockType::Exclusive));
}

// Node A's "LockFiles" reaches the hub's store while the store is busy for
// longer than A waits for the answer; the hub then grants the file to the
// call A has given up on. A must give back what it never learned it got
// (lowering the file to what it held before, when it held it lower), or
// the file stays closed to every other node for as long as A renews its
// other locks. Holding nothing else of the file, A finds the grant in the
// hub's listing at its next renewal and gives it back then, once: its later
// renewals neither list the hub's locks again nor give it back anew; holding
// the file lower, it cannot tell the grant from its own lock there, lists
// the hub's locks at each renewal, and waits until the hub can no longer be
// granting it.
TEST_F(FileLockingHubTest, ALockTheHubGrantsAfterTheCallerGaveUpIsGivenBack) {
  struct Case {
    LockType heldBefore;
    LockType otherAsks;  // refused beside Exclusive, granted beside what A held before
    bool givenBackAtTheNextRenewal;
    // The requests of the renewal after that one, and of the first past the
    // hub's longest wait: RenewFileLocks, after ListFileLocks, or after the
    // lowering of the grant.
    uint64_t requestsOfALaterRenewal;
    uint64_t requestsOfTheRenewalPastTheWait;
  };
  const std::vector<Case> cases = {{LockType::Nil, LockType::Exclusive, true, 1, 1},
                                   {LockType::ConcurrentRead, LockType::ProtectedRead, false, 2, 2}};
  auto b = StartNode(3), c = StartNode(4);
  uint64_t serial = 20;
  NodeId id = 10;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testing::Message() << "held before: " << testCase.heldBefore);
    auto a = StartNode(++id);
    const FileId file(++serial, 5), other(++serial, 5), busy(++serial, 5);
    b->LinkFiles({file, other, busy});
    ASSERT_TRUE(a->LockFile(other, 1, LockType::ConcurrentRead));
    if (testCase.heldBefore != LockType::Nil) {
      ASSERT_TRUE(a->LockFile(file, 3, testCase.heldBefore));
    }
    // C's wait for the file B holds keeps the store busy at its first poll.
    ASSERT_TRUE(b->LockFile(busy, 1, LockType::Exclusive));
    std::promise<void> polling;
    std::promise<void> goOn;
    std::shared_future<void> going = goOn.get_future().share();
    std::atomic<bool> armed{true};
    hubTiming_.OnPoll([&, going](int) {
      if (armed.exchange(false)) {
        polling.set_value();
        going.wait();
      }
    });
    auto waiting = std::async(std::launch::async, [&] { return c->LockFile(busy, 1, LockType::Exclusive); });
    ASSERT_EQ(polling.get_future().wait_for(test_support::kDeadline), std::future_status::ready);
    a->CapCallTime(std::chrono::milliseconds(300));
    EXPECT_ANY_THROW(a->LockFile(file, 2, LockType::Exclusive)) << "the store was busy";
    a->CapCallTime(std::chrono::hours(1));
    goOn.set_value();
    EXPECT_FALSE(waiting.get());
    hubTiming_.OnPoll(nullptr);
    const auto granted = [&] {
      for (const FileLockEntry& entry : b->Listed()) {
        if (entry.fileId == file && entry.lockType == LockType::Exclusive) {
          return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (!granted() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(granted()) << "the hub granted the call A gave up on";

    // Until the hub can no longer be granting it, A leaves what it cannot
    // tell from its own lock; then gives it back with its next renewal.
    a->Renew();
    const bool taken = b->LockFile(file, 2, testCase.otherAsks);
    EXPECT_EQ(taken, testCase.givenBackAtTheNextRenewal);
    uint64_t before = hub_->RequestCount();
    a->Renew();
    EXPECT_EQ(hub_->RequestCount() - before, testCase.requestsOfALaterRenewal);
    // What A gives back then touches no lock of B's.
    a->clock.time->Advance(ClientLockKeeper::kHubLockWait + std::chrono::milliseconds(1));
    before = hub_->RequestCount();
    a->Renew();
    EXPECT_EQ(hub_->RequestCount() - before, testCase.requestsOfTheRenewalPastTheWait);
    if (!taken) {
      EXPECT_TRUE(b->LockFile(file, 2, testCase.otherAsks));
    }
    const std::vector<NodeId> holders =
        testCase.heldBefore == LockType::Nil ? std::vector<NodeId>{3} : std::vector<NodeId>{3, id};
    EXPECT_EQ(Holders(*b, file), holders);
    EXPECT_EQ(Holders(*b, other), std::vector<NodeId>{id}) << "A's other lock stays";
  }
}

// Node A's open of a file times out while the hub retries it against B's
// lock, and the hub grants it once B lets go: A owes the hub that grant,
// due once the hub can no longer be granting it. A's next open of the file
// is granted and waits in the invalidation of its cache when A's clock
// passes the hub's longest wait. Whatever settles A's debts then, its
// renewal or a lock call of another file, must leave the file alone: the
// open under way answers success, so B must be refused the file.
TEST_F(FileLockingHubTest, AGiveBackFallingDueLeavesAFileWhoseLockCallIsUnderWay) {
  struct Road {
    const char* name;
    std::function<void(Node& a, const FileId& other)> settle;
  };
  const std::vector<Road> roads = {
      {"the renewal", [](Node& a, const FileId&) { a.Renew(); }},
      {"another file's lock call",
       [](Node& a, const FileId& other) { EXPECT_TRUE(a.LockFile(other, 9, LockType::ConcurrentRead)); }},
  };
  auto b = StartNode(3);
  uint64_t serial = 60;
  NodeId id = 20;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto a = StartNode(++id);
    const FileId file(++serial, 5), other(++serial, 5);
    b->LinkFiles({file, other});
    ASSERT_TRUE(b->LockFile(file, 1, LockType::Exclusive));
    // The hub holds A's attempt at its first retry until B has let go; the
    // store serves the other calls meanwhile.
    FirstRetryHold hold(hubTiming_);
    a->CapCallTime(std::chrono::milliseconds(300));
    auto first = std::async(std::launch::async, [&] { return a->LockFile(file, 1, LockType::Exclusive); });
    ASSERT_TRUE(hold.Reached());
    EXPECT_ANY_THROW(first.get()) << "A gave up waiting for the hub";
    a->CapCallTime(std::chrono::hours(1));
    b->Close(file, 1);
    b->AgeAndPass();
    hold.GoOn();
    ASSERT_TRUE(test_support::PollFor([&] { return Holders(*b, file) == std::vector<NodeId>{id}; }))
        << "the hub granted the call A gave up on";
    hold.End();

    a->fileSystem->HoldInvalidationOf(file);
    const int parked = a->fileSystem->ParkedInvalidations();
    auto second = std::async(std::launch::async, [&] { return a->LockFile(file, 2, LockType::Exclusive); });
    ASSERT_TRUE(test_support::PollFor([&] { return a->fileSystem->ParkedInvalidations() > parked; }));
    a->clock.time->Advance(ClientLockKeeper::kHubLockWait + std::chrono::milliseconds(1));
    road.settle(*a, other);
    a->fileSystem->ReleaseInvalidations();
    EXPECT_TRUE(second.get());
    EXPECT_FALSE(b->LockFile(file, 2, LockType::Exclusive)) << "A's open holds the file";
    // Once the open has stored its lock, A holds the grant knowingly: the
    // debt goes, and the lock with it only when A lets go.
    a->Renew();
    EXPECT_FALSE(b->LockFile(file, 3, LockType::Exclusive)) << "A's open holds the file";
    EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{id});
    // Wanted by B, the lock goes as the handle closes, or with the pass.
    a->Close(file, 2);
    a->AgeAndPass();
    EXPECT_TRUE(test_support::PollFor([&] { return Holders(*b, file).empty(); }));
    EXPECT_TRUE(b->LockFile(file, 4, LockType::Exclusive));
  }
}

// Node A's open of a file is granted and waits in the invalidation of its
// cache while A is cut off from the hub for longer than the collector waits:
// the hub takes A's locks back and B takes the file. A held no other lock,
// so its own passes had nothing to drop: the open that goes on afterwards,
// right away or once A is back in touch and has renewed, must not answer
// success on the grant the hub took back.
TEST_F(FileLockingHubTest, AnOpenWhoseLeaseRunsOutDuringItsInvalidationKeepsNothing) {
  auto b = StartNode(3);
  uint64_t serial = 70;
  NodeId id = 30;
  for (const bool renewedFirst : {false, true}) {
    SCOPED_TRACE(renewedFirst ? "renewed before the open goes on" : "the open goes on at once");
    auto a = StartNode(++id, ClientLockKeeper::kDefaultLeaseTrust);
    const FileId file(++serial, 5);
    b->LinkFiles({file});
    a->fileSystem->HoldInvalidationOf(file);
    const int parked = a->fileSystem->ParkedInvalidations();
    auto open = std::async(std::launch::async, [&] { return a->LockFile(file, 1, LockType::Exclusive); });
    ASSERT_TRUE(test_support::PollFor([&] { return a->fileSystem->ParkedInvalidations() > parked; }));
    // The first sweep first sees A.
    EXPECT_TRUE(hub_->ReleaseSilentLockHolders(kKelsum).empty());
    // Cut off: nothing of A reaches the hub, on either side's clock.
    hubClock_->Advance(std::chrono::milliseconds(30001));
    a->clock.time->Advance(std::chrono::milliseconds(30001));
    a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
    b->Renew();
    EXPECT_EQ(hub_->ReleaseSilentLockHolders(kKelsum), std::vector<NodeId>{id});
    ASSERT_TRUE(b->LockFile(file, 1, LockType::Exclusive));
    if (renewedFirst) {
      a->Renew();
    }

    a->fileSystem->ReleaseInvalidations();
    EXPECT_FALSE(open.get()) << "A's open kept the grant the hub took back";
    // A gives back what its open was granted, and only that.
    a->Renew();
    EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{3});
    EXPECT_FALSE(a->LockFile(file, 2, LockType::ConcurrentRead)) << "B holds the file";
    b->Close(file, 1);
    b->AgeAndPass();
  }
}

// Node A's lock is granted, but its cache could not drop the file's pages of
// blocks another node rewrote: A would read them under the lock and write
// them back. The lock fails with the cache's error and leaves nothing at the
// hub: B takes the file, a fresh one as well as one A held a lower lock of
// before, which A keeps.
TEST_F(FileLockingHubTest, ALockWhoseCacheInvalidationFailsFailsAndLeavesNothingAtTheHub) {
  auto b = StartNode(3);
  struct Case {
    const char* what;
    std::optional<LockType> heldBefore;
    std::vector<NodeId> holdersAfter;
    LockType takenByB;
  };
  const std::vector<Case> cases = {
      {"a file A held nothing of", std::nullopt, {}, LockType::Exclusive},
      {"a file A held for reading", LockType::ProtectedRead, {40}, LockType::ProtectedRead},
  };
  uint64_t serial = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = StartNode(40);
    const FileId file(++serial, 5);
    b->LinkFiles({file});
    if (c.heldBefore) {
      ASSERT_TRUE(a->LockFile(file, 1, *c.heldBefore));
    }
    a->fileSystem->FailInvalidation();
    const Thrown failed = ThrownBy<InvalidStateException>([&] { a->LockFile(file, 2, LockType::Exclusive); });
    a->fileSystem->FailInvalidation(false);
    if (!failed.thrown) {
      // A holds the file: B's lock would wait at the hub.
      a->Shutdown();
      continue;
    }
    EXPECT_EQ(failed.message, "cache busy");
    EXPECT_EQ(Holders(*b, file), c.holdersAfter);
    EXPECT_TRUE(b->LockFile(file, 1, c.takenByB));
    if (c.heldBefore) {
      // Still A's own, without asking the hub.
      EXPECT_TRUE(a->LockFile(file, 3, *c.heldBefore));
    }
    b->Close(file, 1);
    b->AgeAndPass();
    a->Shutdown();
  }
}

// Node A's open of a file waits at the hub for B's lock while A's lease runs
// out; A's open of another file then drops what A trusted no more and is
// granted knowingly. The hub grants the first open once B lets go, and A
// keeps nothing of that grant: giving it back must not take the second
// open's lock from the hub, so B must still be refused that file.
TEST_F(FileLockingHubTest, AGrantThatComesBackAfterADropIsGivenBackAloneNotWithAKnowingGrantOfAnotherFile) {
  auto b = StartNode(3);
  auto a = StartNode(2, ClientLockKeeper::kDefaultLeaseTrust);
  const FileId file(80, 5), other(81, 5);
  b->LinkFiles({file, other});
  a->Renew();
  ASSERT_TRUE(b->LockFile(file, 1, LockType::Exclusive));
  // The hub holds A's attempt at its first retry; the store serves the other
  // calls meanwhile.
  FirstRetryHold hold(hubTiming_);
  auto first = std::async(std::launch::async, [&] { return a->LockFile(file, 1, LockType::Exclusive); });
  ASSERT_TRUE(hold.Reached());
  a->clock.time->Advance(ClientLockKeeper::kDefaultLeaseTrust + std::chrono::milliseconds(1));
  ASSERT_TRUE(a->LockFile(other, 1, LockType::Exclusive));
  b->Close(file, 1);
  b->AgeAndPass();
  hold.GoOn();
  EXPECT_FALSE(first.get()) << "granted while A's locks were dropped";
  hold.End();

  a->Renew();
  EXPECT_FALSE(b->LockFile(other, 1, LockType::Exclusive)) << "A's second open holds the file";
  EXPECT_EQ(Holders(*b, other), std::vector<NodeId>{2});
  EXPECT_TRUE(Holders(*b, file).empty()) << "A kept what its first open was granted";
  EXPECT_TRUE(b->LockFile(file, 2, LockType::Exclusive));
}

// Node A's handle 1 holds bytes 10-19 ConcurrentWrite; its handle 2 asks
// ProtectedRead of the same bytes and is refused, as the handles conflict.
// The refused read must not change A's lock of the bytes at the hub: there
// it must still keep out B's ProtectedRead while handle 1 writes.
TEST_F(FileLockingHubTest, AReadAnotherHandleOfTheNodeRefusesLeavesTheNodesWriteLockAtTheHub) {
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(90, 5);
  b->LinkFiles({file});
  ASSERT_TRUE(a->LockRange(file, 1, 10, 10, LockType::ConcurrentWrite));
  EXPECT_FALSE(a->LockRange(file, 2, 10, 10, LockType::ProtectedRead)) << "handle 1 writes the bytes";
  EXPECT_FALSE(b->LockRange(file, 1, 10, 10, LockType::ProtectedRead)) << "A's handle 1 writes the bytes";
  EXPECT_TRUE(b->LockRange(file, 1, 10, 10, LockType::ConcurrentWrite));
}

// Node A's handle 1 reads bytes 0-9 under ProtectedRead and closes; A keeps
// the lock a while for its next use. Its handle 2 then takes ConcurrentWrite
// of the same bytes, which the read kept at the hub does not cover: B must
// be refused a ProtectedRead of them while handle 2 writes. The hub keeps
// what covers both (ProtectedWrite) until A's next pass lowers it to the
// write its handle needs, which B's write may then join.
TEST_F(FileLockingHubTest, AWriteOfBytesTheNodeStillHoldsForReadingIsAskedOfTheHub) {
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(91, 5);
  b->LinkFiles({file});
  ASSERT_TRUE(a->LockRange(file, 1, 0, 10, LockType::ProtectedRead));
  a->Close(file, 1);
  ASSERT_TRUE(a->LockRange(file, 2, 0, 10, LockType::ConcurrentWrite));
  EXPECT_FALSE(b->LockRange(file, 1, 0, 10, LockType::ProtectedRead)) << "A's handle 2 writes the bytes";
  a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
  EXPECT_FALSE(b->LockRange(file, 1, 0, 10, LockType::ProtectedRead)) << "A's handle 2 writes the bytes";
  EXPECT_TRUE(b->LockRange(file, 1, 0, 10, LockType::ConcurrentWrite));
}

// Node A's read of a file times out while the hub retries it against B's
// lock, and stays at the hub. B lets go, and A's write of the file is
// granted knowingly. The hub then grants the read A gave up on: that must
// not lower A's write there, so C must still be refused a write of the file.
TEST_F(FileLockingHubTest, ALateGrantOfACallTheNodeGaveUpOnLeavesItsLaterStrongerLockAtTheHub) {
  auto a = StartNode(2), b = StartNode(3), c = StartNode(4);
  const FileId file(95, 5);
  b->LinkFiles({file});
  ASSERT_TRUE(b->LockFile(file, 1, LockType::Exclusive));
  // The hub holds A's attempt at its first retry; the store serves the other
  // calls meanwhile.
  FirstRetryHold hold(hubTiming_);
  a->CapCallTime(std::chrono::milliseconds(300));
  auto first = std::async(std::launch::async, [&] { return a->LockFile(file, 1, LockType::ConcurrentRead); });
  ASSERT_TRUE(hold.Reached());
  EXPECT_ANY_THROW(first.get()) << "A gave up waiting for the hub";
  a->CapCallTime(std::chrono::hours(1));
  b->Close(file, 1);
  b->AgeAndPass();
  ASSERT_TRUE(a->LockFile(file, 2, LockType::ConcurrentWrite));
  hold.GoOn();
  ASSERT_TRUE(hold.WentOn());
  // Behind the late grant at the store.
  EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{2});
  hold.End();
  EXPECT_FALSE(c->LockFile(file, 1, LockType::ConcurrentWrite)) << "A writes the file";
  EXPECT_FALSE(c->LockFile(file, 2, LockType::ProtectedRead)) << "A writes the file";
}

// Two of node A's lock calls of one file fail at the busy store: the hub
// grants the later one, while the earlier, a blocking one, waits in line for
// the range B holds. The grant A finds in the hub's listing may be either
// call's, so the give-back settles neither: once B lets go and the hub grants
// the blocking call too, A's next renewal finds it and gives it back as well.
TEST_F(FileLockingHubTest, AGrantOfAFileTwoFailedCallsAskedLeavesTheOtherCallOwed) {
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(40, 5);
  b->LinkFiles({file});
  ASSERT_TRUE(b->LockRange(file, 1, 20, 10, LockType::Exclusive));
  // The hub holds the store at the blocking call's first poll until both of
  // A's calls have timed out; its later polls wait without holding the store
  // until the test lets B's range go.
  std::promise<void> polling;
  std::promise<void> goOn;
  std::shared_future<void> going = goOn.get_future().share();
  std::atomic<int> held{0};
  std::atomic<bool> inLine{false};
  std::atomic<bool> letGo{false};
  hubTiming_.OnPoll([&, going](int) {
    const int poll = ++held;
    if (poll == 1) {
      polling.set_value();
      going.wait();
      return;
    }
    inLine = true;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (!letGo && std::chrono::steady_clock::now() < deadline) {
      ResumableActorHostBase::currentActor->AwaitDelay(0);
    }
  });
  a->CapCallTime(std::chrono::milliseconds(300));
  auto waiting = std::async(std::launch::async,
                            [&] { return a->LockRange(file, 2, 20, 10, LockType::Exclusive, WaitType::Blocking); });
  ASSERT_EQ(polling.get_future().wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_ANY_THROW(waiting.get()) << "the store was busy";
  EXPECT_ANY_THROW(a->LockRange(file, 3, 0, 10, LockType::Exclusive)) << "the store was busy";
  a->CapCallTime(std::chrono::hours(1));
  goOn.set_value();
  const auto listsA = [&] {
    const std::vector<NodeId> holders = Holders(*b, file);
    return std::find(holders.begin(), holders.end(), NodeId{2}) != holders.end();
  };
  auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (!(inLine && listsA()) && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(listsA()) << "the hub granted the non-blocking call";
  ASSERT_TRUE(inLine) << "the blocking call waits in line";

  // Given back at once, as the only grant the listing shows.
  a->Renew();
  EXPECT_FALSE(listsA());
  b->UnlockRange(file, 1, 20, 10);
  b->AgeAndPass();
  letGo = true;
  deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (!listsA() && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(listsA()) << "the hub granted the blocking call";
  hubTiming_.OnPoll(nullptr);

  a->Renew();
  EXPECT_TRUE(Holders(*b, file).empty()) << "A kept what the blocking call was granted";
  EXPECT_TRUE(b->LockRange(file, 4, 20, 10, LockType::Exclusive));
}

TEST_F(FileLockingHubTest, UnlockHostClearsANodesLocksAtShutdownAndWhenItStartsAgain) {
  auto b = StartNode(3);
  const FileId file(12, 5);
  b->LinkFiles({file});
  {
    auto a = StartNode(2);
    ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
    a->Shutdown();
    EXPECT_TRUE(Holders(*b, file).empty());
  }
  {
    auto a = StartNode(2);
    ASSERT_TRUE(a->LockRange(file, 1, 0, 10, LockType::Exclusive));
  }  // died holding the range
  EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{2});
  auto again = StartNode(2);
  EXPECT_TRUE(Holders(*b, file).empty());
  EXPECT_TRUE(b->LockRange(file, 1, 0, 10, LockType::Exclusive));
}

// Node B's blocking lock waits at the hub behind A's lock, and B dies before
// the hub answers; B starts again on the same node id, which frees what its
// dead run held. The hub's retry of the dead run's call goes on after that,
// once A lets go: granted, the lock would belong to a run of B that knows
// nothing of it, and B's renewals would keep it from every other node for
// as long as B lives. C must get it at once. Each blocking lock: a byte
// range, and the whole file of an open.
TEST_F(FileLockingHubTest, ALockCallOfARunThatDiedIsNotGrantedToTheNodesNextRun) {
  struct Case {
    const char* name;
    std::function<bool(Node&, const FileId&, WaitType)> lock;
    std::function<void(Node&, const FileId&)> letGo;
  };
  const std::vector<Case> cases{
      {"byte range",
       [](Node& node, const FileId& file, WaitType wait) {
         return node.LockRange(file, 1, 0, 10, LockType::Exclusive, wait);
       },
       [](Node& node, const FileId& file) { node.UnlockRange(file, 1, 0, 10); }},
      {"whole file",
       [](Node& node, const FileId& file, WaitType /*an open always waits*/) {
         return node.LockFile(file, 1, LockType::Exclusive);
       },
       [](Node& node, const FileId& file) { node.Close(file, 1); }},
  };
  auto a = StartNode(2), c = StartNode(4);
  uint64_t next = 340;
  for (const Case& kind : cases) {
    SCOPED_TRACE(kind.name);
    const FileId file(next++, 5);
    a->LinkFiles({file});
    ASSERT_TRUE(kind.lock(*a, file, WaitType::NonBlocking));
    // The hub holds B's attempt at its first retry; its store serves the
    // other calls meanwhile.
    FirstRetryHold hold(hubTiming_);
    auto b = StartNode(3);
    // B's run gives up on the answer before the hub does, and dies with the
    // call still out.
    b->CapCallTime(std::chrono::milliseconds(300));
    EXPECT_ANY_THROW(kind.lock(*b, file, WaitType::Blocking));
    ASSERT_TRUE(hold.Reached());
    b.reset();
    b = StartNode(3);
    kind.letGo(*a, file);
    a->AgeAndPass();
    hold.GoOn();
    EXPECT_TRUE(test_support::PollFor([&] { return c->HubLockCallsInFlight() == 0; }))
        << "the hub still serves the dead run's call";
    hold.End();
    EXPECT_TRUE(Holders(*c, file).empty()) << "the hub granted the dead run's call to the node";
    ASSERT_TRUE(kind.lock(*c, file, WaitType::NonBlocking)) << "the node's next run keeps what it does not know of";
    EXPECT_EQ(Holders(*c, file), std::vector<NodeId>{4});
    // The node's new run is served as ever.
    kind.letGo(*c, file);
    c->AgeAndPass();
    EXPECT_TRUE(kind.lock(*b, file, WaitType::NonBlocking));
    b->Shutdown();
  }
}

TEST_F(FileLockingHubTest, TheAdaptersDeleteGuardKeepsOtherNodesOutUntilUnlocked) {
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(13, 5), parent(14, 5);
  a->LinkFiles({file});
  FileLockingAdapter adapterA(a->client, KelsumVersion::V4), adapterB(b->client, KelsumVersion::V4);
  auto guard = adapterA.LockForDelete(file, parent);
  ASSERT_TRUE(guard->IsLocked());
  EXPECT_FALSE(adapterB.LockForDelete(file, parent)->IsLocked());
  EXPECT_FALSE(
      adapterB.LockFileOnOpen(FileHandle{file, 1}, LockType::ConcurrentRead, parent, PrelockListGen::Empty, 0));
  // Held however long: the guard's lock does not decay.
  a->AgeAndPass();
  EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{2});
  guard->Unlock();
  a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
  auto other = adapterB.LockForDelete(file, parent);
  EXPECT_TRUE(other->IsLocked());
  other->Unlock();
}

// What a delete's guard takes is the entry's lock and those of the siblings
// a program may open next, as an open takes them: a future id drawn for a
// prelock is one no entry ever takes, and a hundred of them went to the hub
// with each delete, were fetched, lingered and were given back.
TEST_F(FileLockingHubTest, TheAdaptersDeleteGuardHoldsTheEntrysLockAndItsSiblingsAndNoOther) {
  auto a = StartNode(2);
  const FileId file(13, 5), parent(14, 5), sibling(15, 5);
  a->LinkFiles({file, sibling});
  a->fileSystem->SetSiblings({sibling});
  FileLockingAdapter adapter(a->client, KelsumVersion::V4);
  auto guard = adapter.LockForDelete(file, parent);
  ASSERT_TRUE(guard->IsLocked());
  EXPECT_EQ(a->HeldClientLocks(), (std::vector<std::pair<ClientLock, LockType>>{
                                      {ClientLock{file, std::nullopt}, LockType::Exclusive},
                                      {ClientLock{sibling, std::nullopt}, LockType::Exclusive}}));
  guard->Unlock();
}

// A lock asks "LockFiles", then fetches the locked file's metadata
// ("FetchLockedFiles"); the release pass asks only for the levels that
// something moves to.
TEST_F(FileLockingHubTest, AnUncontendedLockAndItsReleaseCostThreeHubRequestsAndAnEmptyLevelNone) {
  auto a = StartNode(2);
  auto b = StartNode(3);
  const FileId file(900, 5);

  // A handle's lock, its close, and the release pass past the lingering.
  uint64_t before = hub_->RequestCount();
  ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
  a->Close(file, 1);
  a->AgeAndPass();
  EXPECT_EQ(hub_->RequestCount() - before, 3u) << "LockFiles, FetchLockedFiles, then UnlockFilesExact";
  EXPECT_TRUE(b->LockFile(file, 1, LockType::Exclusive)) << "given back";
  b->Close(file, 1);
  b->AgeAndPass();

  // A pass that only lowers a lock asks for that level alone.
  ASSERT_TRUE(a->LockFile(file, 1, LockType::ConcurrentRead));
  ASSERT_TRUE(a->LockFile(file, 2, LockType::ProtectedWrite));
  a->Close(file, 2);
  before = hub_->RequestCount();
  a->AgeAndPass();
  EXPECT_EQ(hub_->RequestCount() - before, 1u) << "DemoteFileLocksExact to ConcurrentRead";
  EXPECT_TRUE(b->LockFile(file, 1, LockType::ProtectedWrite)) << "lowered to ConcurrentRead";

  // A pass with nothing to give back asks nothing.
  before = hub_->RequestCount();
  a->AgeAndPass();
  EXPECT_EQ(hub_->RequestCount(), before);
}

// The hub refuses a call whose parameters hold more than 400 tuple elements
// (nested ones counted), as it checks every tuple from outside before it
// walks it: a node whose lock call names hundreds of siblings, or whose
// release pass gives back or lowers hundreds of locks at once, must send
// them in calls the hub takes, or the files stay locked at the hub for good.
TEST_F(FileLockingHubTest, HundredsOfLocksAreTakenGivenBackAndLoweredInCallsTheHubTakes) {
  auto a = StartNode(2);
  auto b = StartNode(3);
  constexpr uint64_t kFiles = 450;
  const FileId main(1200, 5);
  PrelockListGen::FilePrelockList siblings;
  for (uint64_t i = 0; i < kFiles; ++i) {
    siblings.emplace_back(1300 + i, 5);
  }
  ASSERT_TRUE(a->LockFileWithSiblings(main, 1, LockType::Exclusive, siblings));
  const size_t held = a->HeldClientLocks().size();
  EXPECT_GT(held, 100u) << "the siblings went along";
  a->Close(main, 1);
  a->AgeAndPass();
  EXPECT_TRUE(a->HeldClientLocks().empty());
  EXPECT_TRUE(b->LockFile(main, 1, LockType::Exclusive)) << "given back";
  for (uint64_t i = 0; i < held - 1; ++i) {
    ASSERT_TRUE(b->LockFile(siblings[i], 1, LockType::Exclusive)) << "sibling " << i << " given back";
  }

  // Each file read by one handle and written by another, which closes: the
  // pass lowers them all to the read.
  for (uint64_t i = 0; i < kFiles; ++i) {
    const FileId file(2300 + i, 5);
    ASSERT_TRUE(a->LockFile(file, 1, LockType::ConcurrentRead));
    ASSERT_TRUE(a->LockFile(file, 2, LockType::ProtectedWrite));
    a->Close(file, 2);
  }
  a->AgeAndPass();
  for (uint64_t i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(b->LockFile(FileId(2300 + i, 5), 1, LockType::ProtectedWrite)) << "file " << i << " lowered";
  }
}

// Node A's handle 1 held the file at `lost` when A's locks were dropped; its
// handle 2 then opens the file for ConcurrentRead beside B's ProtectedRead.
// A's next pass must never raise its lock to what the lost handle held: the
// hub keeps A's read, so B is still refused the whole file, and the lost
// handle gets nothing back but the error that it lost its lock.
TEST_F(FileLockingHubTest, AfterADropALowerOpenIsNeverRaisedToWhatTheLostHandleHeld) {
  uint64_t serial = 300;
  for (const LockType lost : {LockType::Exclusive, LockType::ProtectedWrite}) {
    SCOPED_TRACE(testing::Message() << "the lost handle held " << lost);
    auto a = StartNode(2, ClientLockKeeper::kDefaultLeaseTrust), b = StartNode(3);
    const FileId file(++serial, 5);
    b->LinkFiles({file});
    ASSERT_TRUE(a->LockFile(file, 1, lost));
    a->clock.time->Advance(ClientLockKeeper::kDefaultLeaseTrust + std::chrono::milliseconds(1));
    a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
    ASSERT_EQ(a->fileSystem->Lost(), std::vector<FileId>{file});
    a->Renew();
    ASSERT_TRUE(a->LockFile(file, 2, LockType::ConcurrentRead));
    ASSERT_TRUE(b->LockFile(file, 1, LockType::ProtectedRead));
    // Past the lock's lingering, within A's lease.
    a->clock.time->Advance(std::chrono::seconds(20));
    a->Renew();
    a->clock.time->Advance(std::chrono::milliseconds(10001));
    a->Call(&FileLockingInternal::ReleaseDecayedClientLocks);
    EXPECT_EQ(
        a->Call(&FileLockingInternal::HeldClientLocks),
        (std::vector<std::pair<ClientLock, LockType>>{{ClientLock{file, std::nullopt}, LockType::ConcurrentRead}}));
    EXPECT_FALSE(b->LockFile(file, 2, LockType::Exclusive)) << "A's handle 2 reads the file";
    EXPECT_THROW(a->LockFile(file, 1, LockType::ConcurrentRead), LockLostException);
    EXPECT_THROW(a->LockRange(file, 1, 0, 10, LockType::ProtectedRead), LockLostException);
    EXPECT_NO_THROW(a->UnlockRange(file, 1, 0, 10)) << "what it held went with the drop";
    a->Close(file, 1);
    EXPECT_TRUE(a->LockRange(file, 1, 0, 10, LockType::ProtectedRead)) << "the number serves a new handle";
  }
}

// Node A gives up on a range lock at `late` that the hub goes on retrying
// against B's Exclusive; B lets go, and A's handle 2 is granted the range at
// `held`, which neither covers `late` nor is covered by it. The hub's late
// grant must leave A what covers both: C is refused `refused`, which the
// handle's lock keeps out.
TEST_F(FileLockingHubTest, ALateGrantOfALevelTheNodesLockDoesNotCoverLeavesWhatCoversBoth) {
  struct Case {
    LockType late;
    LockType held;
    LockType refused;
  };
  uint64_t serial = 320;
  for (const Case& c : {Case{LockType::ProtectedRead, LockType::ConcurrentWrite, LockType::ProtectedRead},
                        Case{LockType::ConcurrentWrite, LockType::ProtectedRead, LockType::ConcurrentWrite}}) {
    SCOPED_TRACE(testing::Message() << c.late << " granted late beside " << c.held);
    auto a = StartNode(2), b = StartNode(3), other = StartNode(4);
    const FileId file(++serial, 5);
    ASSERT_NO_FATAL_FAILURE(GrantLateBeside(*a, *b, file, c.late, c.held));
    // Behind the late grant at the store.
    EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{2});
    EXPECT_FALSE(other->LockRange(file, 1, 0, 10, c.refused)) << "A's handle 2 holds " << c.held;
  }
}

// As above, the hub holds for A what covers both A's handle's lock and the
// late grant (ProtectedWrite). The handle closes, and A's pass gives its lock
// back, naming the level its table held; A then gives the late grant back,
// at its next renewal (the hub lists the file, which A's table no longer
// holds) or at the first past the hub's longest wait. Neither give-back may
// be taken for a stale one by the hub, which holds more than either level:
// the range must be free for C, or A keeps it for as long as it renews.
TEST_F(FileLockingHubTest, AJoinedLateGrantGoesOnceTheNodeLetsGoOfItsLock) {
  struct Case {
    LockType late;
    LockType held;
    bool renewsBeforeTheWait;
  };
  uint64_t serial = 325;
  for (const Case& c : {Case{LockType::ProtectedRead, LockType::ConcurrentWrite, true},
                        Case{LockType::ConcurrentWrite, LockType::ProtectedRead, true},
                        Case{LockType::ProtectedRead, LockType::ConcurrentWrite, false},
                        Case{LockType::ConcurrentWrite, LockType::ProtectedRead, false}}) {
    SCOPED_TRACE(testing::Message() << c.late << " granted late beside " << c.held
                                    << (c.renewsBeforeTheWait ? ", renewed" : ", not renewed")
                                    << " before the hub's longest wait");
    auto a = StartNode(2), b = StartNode(3), other = StartNode(4);
    const FileId file(++serial, 5);
    ASSERT_NO_FATAL_FAILURE(GrantLateBeside(*a, *b, file, c.late, c.held));
    EXPECT_FALSE(other->LockRange(file, 1, 0, 10, LockType::ProtectedWrite)) << "the hub holds the join for A";

    a->Close(file, 2);
    a->AgeAndPass();
    EXPECT_TRUE(a->HeldClientLocks().empty());
    if (c.renewsBeforeTheWait) {
      a->Renew();
    }
    a->clock.time->Advance(ClientLockKeeper::kHubLockWait + std::chrono::milliseconds(1));
    a->Renew();
    EXPECT_EQ(Holders(*b, file), std::vector<NodeId>{}) << "A gave everything back";
    EXPECT_TRUE(other->LockRange(file, 1, 0, 10, LockType::Exclusive)) << "A gave everything back";
  }
}

// Node A's lingering ProtectedRead of a range is raised to ConcurrentWrite
// for its handle 2; a release pass runs while the raise waits in its fetch of
// the file's records from the hub, or in its cache invalidation. The pass
// must leave the lock alone: the hub already holds the new level for the
// handle that is about to write under it.
TEST_F(FileLockingHubTest, AReleasePassDuringAnUpgradeLeavesTheUpgradeAtTheHub) {
  struct Wait {
    const char* name;
    std::function<void(Node&, const FileId&)> hold;
    std::function<int(Node&)> parked;
    std::function<void(Node&)> release;
  };
  const Wait waits[] = {
      {"fetch",
       [](Node& node, const FileId&) { node.HubStage().HoldNextProc(FileLockingProcedures::kFetchLockedFiles); },
       [](Node& node) { return node.HubStage().ParkedProcs(); }, [](Node& node) { node.HubStage().ReleaseProcs(); }},
      {"invalidation", [](Node& node, const FileId& file) { node.fileSystem->HoldInvalidationOf(file); },
       [](Node& node) { return node.fileSystem->ParkedInvalidations(); },
       [](Node& node) { node.fileSystem->ReleaseInvalidations(); }},
  };
  uint64_t serial = 330;
  for (const Wait& wait : waits) {
    SCOPED_TRACE(wait.name);
    auto a = StartNode(2), other = StartNode(4);
    const FileId file(++serial, 5);
    other->LinkFiles({file});
    ASSERT_TRUE(a->LockRange(file, 1, 0, 10, LockType::ProtectedRead));
    a->Close(file, 1);
    a->clock.time->Advance(std::chrono::milliseconds(30001));
    wait.hold(*a, file);
    auto upgrade =
        std::async(std::launch::async, [&] { return a->LockRange(file, 2, 0, 10, LockType::ConcurrentWrite); });
    ASSERT_TRUE(test_support::PollFor([&] { return wait.parked(*a) == 1; }));
    const size_t syncs = a->fileSystem->Synced().size();
    auto pass = std::async(std::launch::async, [&] { a->Call(&FileLockingInternal::ReleaseDecayedClientLocks); });
    // A pass that took the range for lowering flushes it first; the raise
    // goes on once it has, or once the pass has left the range alone.
    ASSERT_TRUE(test_support::PollFor([&] {
      return pass.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             a->fileSystem->Synced().size() > syncs;
    }));
    wait.release(*a);
    pass.get();
    ASSERT_TRUE(upgrade.get());
    EXPECT_FALSE(other->LockRange(file, 1, 0, 10, LockType::ProtectedRead)) << "A's handle 2 writes the range";
    EXPECT_FALSE(other->LockRange(file, 2, 0, 10, LockType::Exclusive)) << "A's handle 2 writes the range";
  }
}

// Node A's lingering ProtectedRead of a range is raised to ConcurrentWrite,
// and the cache cannot drop the range's pages: the raise fails and gives its
// grant back. The hub is lowered back to what A's table holds, the read:
// another node's read is granted beside it, and A's table and the hub agree.
TEST_F(FileLockingHubTest, AFailedInvalidationOfAnUpgradeLowersTheHubToTheLockItHadBefore) {
  auto a = StartNode(2), other = StartNode(4);
  const FileId file(331, 5);
  other->LinkFiles({file});
  ASSERT_TRUE(a->LockRange(file, 1, 0, 10, LockType::ProtectedRead));
  a->Close(file, 1);
  a->fileSystem->FailInvalidation();
  EXPECT_ANY_THROW(a->LockRange(file, 2, 0, 10, LockType::ConcurrentWrite));
  a->fileSystem->FailInvalidation(false);
  const ClientLock range{file, ClientLock::Range{0, 9}};
  EXPECT_EQ(a->Call(&FileLockingInternal::HeldClientLocks),
            (std::vector<std::pair<ClientLock, LockType>>{{range, LockType::ProtectedRead}}));
  EXPECT_TRUE(other->LockRange(file, 1, 0, 10, LockType::ProtectedRead)) << "A holds only its read";
  EXPECT_FALSE(other->LockRange(file, 2, 0, 10, LockType::ConcurrentWrite)) << "A still reads the range";
}

// Node A's release pass waits in its flush of a closed file, as on an
// object store that does not answer, while A hears no renewal for longer
// than it trusts its lease. The lease check must not wait behind the flush:
// A drops its locks on time, and its handle of another file learns so.
TEST_F(FileLockingHubTest, ALeaseLapsedWhileAPassWaitsInItsFlushIsSeenOnTime) {
  auto a = StartNode(2, ClientLockKeeper::kDefaultLeaseTrust), other = StartNode(4);
  const FileId open(332, 5), closed(333, 5);
  other->LinkFiles({open, closed});
  ASSERT_TRUE(a->LockFile(open, 1, LockType::Exclusive));
  ASSERT_TRUE(a->LockFile(closed, 2, LockType::Exclusive));
  a->Close(closed, 2);
  // Past the closed lock's lingering, within A's lease.
  a->clock.time->Advance(std::chrono::seconds(20));
  a->Renew();
  a->clock.time->Advance(std::chrono::milliseconds(10001));
  a->fileSystem->HoldSyncs();
  auto pass = std::async(std::launch::async, [&] { a->Call(&FileLockingInternal::ReleaseDecayedClientLocks); });
  ASSERT_TRUE(test_support::PollFor([&] { return a->fileSystem->ParkedSyncs() == 1; }));
  a->clock.time->Advance(ClientLockKeeper::kDefaultLeaseTrust);
  EXPECT_TRUE(a->fileSystem->Lost().empty());
  a->Call(&FileLockingInternal::TriggerReleaseClientLocks);
  EXPECT_EQ(a->fileSystem->Lost(), (std::vector<FileId>{open}));
  EXPECT_FALSE(a->Lease()->Trusted());
  a->fileSystem->HoldSyncs(false);
  pass.get();
}

// Node A dies while its release pass waits in its flush of a closed file, as
// on an object store that does not answer: A's actor system stops, the
// flush's wait ends as its actor stops, and the pass fails with it instead
// of keeping A's client, and the stop, waiting for ever.
TEST_F(FileLockingHubTest, ANodeThatDiesWhileAPassWaitsInItsFlushStopsAndThePassFails) {
  auto a = StartNode(2);
  const FileId file(334, 5);
  ASSERT_TRUE(a->LockFile(file, 1, LockType::Exclusive));
  a->Close(file, 1);
  a->clock.time->Advance(std::chrono::milliseconds(30001));
  a->fileSystem->HoldSyncs();
  std::future<void> pass = MakeExternalCall(0, a->client, &FileLockingInternal::ReleaseDecayedClientLocks);
  ASSERT_TRUE(test_support::PollFor([&] { return a->fileSystem->ParkedSyncs() == 1; }));
  a.reset();
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(pass.get(), ActorStoppedException);
}

// The collector's wait is refused below what a node can honour: renewing
// once a second and checking its lease twice a second, a node would lose
// its locks between renewals, or trust one the collector handed on.
// Each of two nodes keeps a range of one file after use, and then, at about
// the same time, asks with a blocking call for a range the other keeps: each
// call waits at the hub for the other node to give its kept range back.
// Neither node can use what it keeps while its own call waits, so the
// release pass that the wait starts gives the kept range back, its
// hand-over time past, without waiting for a renewal to tell that the file
// is wanted (the lock call of another range of the file under way has no
// grant of it), and both calls are granted; kept, neither call could ever
// be, and both would run into their deadlines.
TEST_F(FileLockingHubTest, TwoNodesWaitingForTheRangesEachOtherKeepsAreBothGranted) {
  struct Asked {
    uint64_t offset, length;
    LockType type;
  };
  // What A keeps and B then asks, and what B keeps and A then asks.
  const Asked keptByA{0, 64, LockType::Exclusive}, askedByB{0, 67108928, LockType::Exclusive};
  const Asked keptByB{100663296, 64, LockType::ProtectedWrite}, askedByA{100663296, 64, LockType::ProtectedWrite};
  auto a = StartNode(2), b = StartNode(3);
  const FileId file(360, 5);
  a->LinkFiles({file});
  ASSERT_TRUE(a->LockRange(file, 1, keptByA.offset, keptByA.length, keptByA.type));
  a->UnlockRange(file, 1, keptByA.offset, keptByA.length);
  ASSERT_TRUE(b->LockRange(file, 1, keptByB.offset, keptByB.length, keptByB.type));
  b->UnlockRange(file, 1, keptByB.offset, keptByB.length);

  // A call still refused reaches its deadline within some thirty attempts
  // instead of retrying for minutes; enough of them that, on a loaded
  // machine, the other node's release pass comes before it.
  a->clock.waitScale = 100;
  b->clock.waitScale = 100;
  auto aCall = std::async(std::launch::async, [&] {
    return a->LockRange(file, 2, askedByA.offset, askedByA.length, askedByA.type, WaitType::Blocking);
  });
  auto bCall = std::async(std::launch::async, [&] {
    return b->LockRange(file, 2, askedByB.offset, askedByB.length, askedByB.type, WaitType::Blocking);
  });
  EXPECT_TRUE(aCall.get());
  EXPECT_TRUE(bCall.get());
  EXPECT_EQ(Holders(*a, file), (std::vector<NodeId>{2, 3}));
}

TEST(FileLockingGCSettingsTest, AWaitBelowTheFloorIsRefused) {
  const Config::SettingDefinition& timeout = Config::GetFileLockingGCSettings().front();
  for (const uint32_t seconds : {1U, 2U, 9U}) {
    EXPECT_FALSE(timeout.Validate(Config::Setting("FileLockingGC.Timeout", seconds))) << seconds;
  }
  for (const uint32_t seconds : {0U, 10U, 30U, 600U}) {
    EXPECT_TRUE(timeout.Validate(Config::Setting("FileLockingGC.Timeout", seconds))) << seconds;
  }
}

}  // namespace

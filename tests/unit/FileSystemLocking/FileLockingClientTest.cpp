// The file-locking client actor of two nodes against one hub store: each node
// has its own metadata store (LMDB) that reaches the hub's store (LMDB) with
// the file-locking service, all on real actors in this process. The clients'
// time is virtual: decay is reached by moving their clock, passes are run by
// calling them, and the periodic self-calls are set far apart.
#include "FileSystem/Locking/FileLockingClient.h"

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
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/FileLockingProcCalls.h"
#include "LogCapture.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "ThrownBy.h"
#include "FileLockingServiceTestSupport.h"
#include "ManualClock.h"

namespace FileLockingTest {
namespace {

using namespace std::chrono_literals;

const FileId kFile(40, 5);
const FileId kOther(41, 5);

/// A client store's way to the hub's store.
class ToHubStage final : public MetaStoreStage, public RemoteStageStoredProc {
 public:
  explicit ToHubStage(const Logger& parent) : MetaStoreStage(parent, "Hub", 0) {}
  RemoteStageProcResult InvokeRemoteProc(const ProcParams& params) override {
    MetaStoreProcResult answer = SyncCall(0, hub, &MetaStoreBase::InvokeProc, params);
    RemoteStageProcResult result;
    result.value = answer.value;
    return result;
  }
  ActorRef hub;
};

/// The client's clock: moves by each wait times `stride`, and by the test.
class ClientClock {
 public:
  FileLockingClient::Timing Make() {
    FileLockingClient::Timing timing;
    timing.time = time;
    timing.awaitDelay = [this](ResumableActor& actor, std::chrono::milliseconds delay) {
      time->Advance(delay * stride.load());
      ++waits;
      std::function<void(int)> hook;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        hook = onWait_;
      }
      if (hook) {
        hook(waits.load());
      }
      actor.AwaitDelay(0);
    };
    // Far apart: the tests run the passes themselves. They renew when
    // they choose, so the locks are trusted across their ageing, and a
    // wanted lock goes at the first renewal that tells.
    timing.renewPeriod = std::chrono::hours(1);
    timing.releasePeriod = std::chrono::hours(1);
    timing.leaseTrust = std::chrono::hours(1);
    timing.handOverAfter = std::chrono::milliseconds(0);
    return timing;
  }
  void OnWait(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    onWait_ = std::move(hook);
  }

  const std::shared_ptr<ManualClock> time = std::make_shared<ManualClock>(std::chrono::milliseconds(1000));
  std::atomic<int64_t> stride{1};
  std::atomic<int> waits{0};

 private:
  std::mutex mutex_;
  std::function<void(int)> onWait_;
};

/// One node: its metadata store, its file-system actor and its client, on
/// the times of `clock` unless `timing` gives others.
struct Node {
  Node(const boost::filesystem::path& directory, const ActorRef& hub, NodeId id,
       std::optional<FileLockingClient::Timing> timing = std::nullopt)
      : stage(std::make_shared<ToHubStage>(Logger("Client"))), store(directory, false, stage, false), node(id) {
    stage->hub = hub;
    ActorSystem& system = store.System();
    fileSystem = new RecordingFileSystem();
    RecordingFileSystem* fs = fileSystem;
    fileSystemRef = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [fs] { return fs; });
    auto* created = new FileLockingClient(store.metaStore, hub, id, timing ? std::move(*timing) : clock.Make());
    client = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient", [created] { return created; });
    CallExternal(0, client, &FileLockingControl::Initialize, fileSystemRef);
  }

  FileHandle Handle(const FileId& file, uint64_t number) const { return FileHandle{file, number}; }
  bool LockFile(const FileHandle& handle, LockType type, FileLocking::Hint hint = 0) {
    return CallExternal(0, client, &FileLocking::LockFile, handle, type, PrelockListGen::Empty, hint,
                        std::stop_token());
  }
  bool LockRange(const FileHandle& handle, uint64_t offset, uint64_t length, LockType type,
                 WaitType wait = WaitType::NonBlocking) {
    return CallExternal(0, client, &FileLocking::LockByteRange, LockFileParams{handle, offset, length, wait, type});
  }
  void Close(const FileHandle& handle) { CallExternal(0, client, &FileLocking::ClearLocks, handle); }
  void Pass() { CallExternal(0, client, &FileLockingInternal::ReleaseDecayedClientLocks); }
  void AgePast30Seconds() { clock.time->Advance(std::chrono::milliseconds(30001)); }

  ClientClock clock;
  std::shared_ptr<ToHubStage> stage;
  LockingStore store;
  NodeId node;
  RecordingFileSystem* fileSystem = nullptr;
  ActorRef fileSystemRef;
  ActorRef client;
};

class FileLockingClientTest : public ::testing::Test {
 protected:
  FileLockingClientTest() : hub_(dir_.Path() / "hub") {
    hub_.PutNode(kFile);
    hub_.PutNode(kOther);
    a_ = std::make_unique<Node>(dir_.Path() / "a", hub_.metaStore, 2);
    b_ = std::make_unique<Node>(dir_.Path() / "b", hub_.metaStore, 3);
  }

  /// The locks the hub lists for a node, by file.
  std::vector<FileLockEntry> HubLocks(NodeId node) {
    std::vector<FileLockEntry> entries;
    MetaStoreProcResult listed =
        hub_.Invoke(FileLockingProcedures::kListFileLocks, FileLockingProcCalls::ListFileLocks(0).argument);
    for (ProcDataSet& set : listed.dataSets) {
      for (set.iterator->MoveFirst(); set.iterator->IsValid(); set.iterator->MoveNext()) {
        const FileLockEntry entry = FileLockEntryFromListRecord(set.iterator->GetKey(), set.iterator->GetValue());
        if (entry.owner.nodeId == node) {
          entries.push_back(entry);
        }
      }
    }
    return entries;
  }

  TempDir dir_;
  LockingStore hub_;
  std::unique_ptr<Node> a_;
  std::unique_ptr<Node> b_;
};

TEST_F(FileLockingClientTest, AFileHeldByOneNodeGoesToTheOtherAfterItDecays) {
  const FileHandle a1 = a_->Handle(kFile, 1), b1 = b_->Handle(kFile, 1);
  ASSERT_TRUE(a_->LockFile(a1, LockType::Exclusive));
  EXPECT_FALSE(b_->LockFile(b1, LockType::ConcurrentRead));
  a_->Close(a1);
  // Closed, but the client lock lingers for 30 s after its last use.
  a_->Pass();
  EXPECT_EQ(HubLocks(2).size(), 1u);
  a_->AgePast30Seconds();
  a_->Pass();
  EXPECT_TRUE(HubLocks(2).empty());
  // The file's data was written out before the lock went.
  EXPECT_EQ(a_->fileSystem->Synced(), (std::vector<std::vector<FileId>>{{kFile}}));
  EXPECT_TRUE(b_->LockFile(b1, LockType::ConcurrentRead));
}

TEST_F(FileLockingClientTest, ARenewalNamingAWaitedForFileReleasesItWithoutWaitingForDecay) {
  const FileHandle a1 = a_->Handle(kFile, 1), b1 = b_->Handle(kFile, 1);
  ASSERT_TRUE(a_->LockFile(a1, LockType::ProtectedWrite));
  a_->Close(a1);
  EXPECT_FALSE(b_->LockFile(b1, LockType::Exclusive));  // opens the file's retry window at the hub
  CallExternal(0, a_->client, &FileLocking::RenewLock);
  a_->Pass();
  EXPECT_TRUE(HubLocks(2).empty());
  EXPECT_TRUE(b_->LockFile(b1, LockType::Exclusive));
}

TEST_F(FileLockingClientTest, ClosingTheLastHandleOfAWaitedForFileGivesItBackAtTheNextPass) {
  const FileHandle a1 = a_->Handle(kFile, 1), b1 = b_->Handle(kFile, 1);
  ASSERT_TRUE(a_->LockFile(a1, LockType::Exclusive));
  EXPECT_FALSE(b_->LockFile(b1, LockType::Exclusive));
  // Renewal marks the lock of interest; the open handle still needs it.
  CallExternal(0, a_->client, &FileLocking::RenewLock);
  a_->Pass();
  EXPECT_EQ(HubLocks(2).size(), 1u);
  // Closing blocks the file and wakes the release loop; a pass gives it
  // back without the 30 s of lingering.
  a_->Close(a1);
  a_->Pass();
  EXPECT_TRUE(HubLocks(2).empty());
  EXPECT_TRUE(b_->LockFile(b1, LockType::Exclusive));
  // The file is no longer blocked on node A: its next lock is tried (and
  // refused, node B holds it now).
  EXPECT_FALSE(a_->LockFile(a_->Handle(kFile, 2), LockType::ConcurrentRead));
}

TEST_F(FileLockingClientTest, ClientLocksAreLoweredToWhatOpenHandlesStillHold) {
  const FileHandle writer = a_->Handle(kFile, 1), reader = a_->Handle(kFile, 2);
  LogCapture log("FileLockingClient");
  // ConcurrentWrite is taken as ProtectedWrite for a whole file.
  ASSERT_TRUE(a_->LockFile(writer, LockType::ConcurrentWrite));
  ASSERT_TRUE(a_->LockFile(reader, LockType::ConcurrentRead));
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.second.find("called with ProtectedWrite (augmented lock type)") != std::string::npos;
  }));
  ASSERT_EQ(HubLocks(2).size(), 1u);
  EXPECT_EQ(HubLocks(2)[0].lockType, LockType::ProtectedWrite);
  a_->Close(writer);
  a_->AgePast30Seconds();
  a_->Pass();
  const std::vector<FileLockEntry> held = HubLocks(2);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].lockType, LockType::ConcurrentRead);
  EXPECT_EQ(held[0].lockTime, 0u);
  // The client's own listing shows the same.
  const FileLocksInfo listed = CallExternal(0, a_->client, &FileLocking::ListLocks, ListLocksPolicy{0});
  ASSERT_EQ(listed.fileLocks.size(), 1u);
  EXPECT_EQ(listed.fileLocks[0].lockType, LockType::ConcurrentRead);
  EXPECT_TRUE(listed.parentLocks.empty());
  // Another node may now write alongside the reader, but not take the file.
  EXPECT_TRUE(b_->LockFile(b_->Handle(kFile, 1), LockType::ConcurrentWrite));
}

TEST_F(FileLockingClientTest, APinnedClientLockNeverDecays) {
  ASSERT_TRUE(CallExternal(0, a_->client, &FileLocking::AcquireClientLockExclusive, kFile, PrelockListGen::Empty,
                           std::stop_token()));
  a_->AgePast30Seconds();
  a_->Pass();
  EXPECT_EQ(HubLocks(2).size(), 1u);
  CallExternal(0, a_->client, &FileLocking::ReleaseClientLockExclusive, kFile);
  a_->Pass();
  EXPECT_TRUE(HubLocks(2).empty());
}

TEST_F(FileLockingClientTest, ByteRangesConflictAcrossNodesAndUnlockAsAsked) {
  const FileHandle a1 = a_->Handle(kFile, 1), b1 = b_->Handle(kFile, 1);
  ASSERT_TRUE(a_->LockRange(a1, 0, 100, LockType::ProtectedWrite));
  ASSERT_TRUE(a_->LockRange(a1, 200, 10, LockType::ProtectedWrite));
  EXPECT_FALSE(b_->LockRange(b1, 50, 10, LockType::ProtectedRead));
  // Disjoint bytes are another node's to take.
  EXPECT_TRUE(b_->LockRange(b1, 100, 50, LockType::Exclusive));

  // A range never locked by the handle.
  EXPECT_EQ(ThrownBy<NotLockedException>([&] {
              CallExternal(0, a_->client, &FileLocking::UnlockByteRange,
                           UnlockFileParams{a1, UnlockFileParams::Range{0, 50}});
            }).message,
            "The range is not locked.");
  CallExternal(0, a_->client, &FileLocking::UnlockByteRange, UnlockFileParams{a1, UnlockFileParams::Range{0, 100}});
  CallExternal(0, a_->client, &FileLocking::UnlockByteRange, UnlockFileParams{a1, std::nullopt});
  a_->AgePast30Seconds();
  a_->Pass();
  EXPECT_TRUE(HubLocks(2).empty());
  EXPECT_TRUE(b_->LockRange(b1, 0, 100, LockType::ProtectedRead));
}

TEST_F(FileLockingClientTest, BlockingRangeLocksGiveUpAtTheDeadlineOrAtShutdown) {
  ASSERT_TRUE(a_->LockRange(a_->Handle(kFile, 1), 0, 10, LockType::Exclusive));
  // Each 16 ms wait moves the clock 16 s: the default IoTimeout of 150 s
  // gives a deadline of 135 s, reached after nine attempts.
  b_->clock.stride = 1000;
  EXPECT_EQ(ThrownBy<RetryOperationException>([&] {
              b_->LockRange(b_->Handle(kFile, 1), 5, 10, LockType::ProtectedRead, WaitType::Blocking);
            }).message,
            "Retry operation.");
  EXPECT_EQ(b_->clock.waits.load(), 9);

  // Shutdown while it waits: the call returns false.
  b_->clock.stride = 1;
  std::future<void> shutdown;
  b_->clock.OnWait([&](int wait) {
    if (wait == 12) {
      shutdown = MakeExternalCall(0, b_->client, &FileLockingControl::Shutdown);
    }
  });
  LogCapture log("FileLockingClient");
  EXPECT_FALSE(b_->LockRange(b_->Handle(kFile, 2), 5, 10, LockType::ProtectedRead, WaitType::Blocking));
  shutdown.get();
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.second == "Blocking lock call not waited to finish, result false";
  }));
}

TEST_F(FileLockingClientTest, AWithdrawnBlockingRangeLockMakesNoFurtherAttemptAndAnswersFalse) {
  ASSERT_TRUE(a_->LockRange(a_->Handle(kFile, 1), 0, 10, LockType::Exclusive));
  std::stop_source withdrawal;
  b_->clock.OnWait([&](int wait) {
    if (wait == 3) {
      withdrawal.request_stop();
    } else if (wait > 3) {
      // One attempt too many: on to the deadline at once, so that the call
      // ends with its "Retry operation." instead of false.
      b_->clock.stride = 100000;
    }
  });
  LogCapture log("FileLockingClient");
  const FileHandle waiting = b_->Handle(kFile, 1);
  EXPECT_FALSE(CallExternal(
      0, b_->client, &FileLocking::LockByteRange,
      LockFileParams{waiting, 5, 10, WaitType::Blocking, LockType::ProtectedRead, withdrawal.get_token()}));
  EXPECT_EQ(b_->clock.waits.load(), 3);
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.second == "Blocking lock call withdrawn, result false";
  }));

  // Withdrawn before it starts: not a single attempt.
  b_->clock.OnWait(nullptr);
  EXPECT_FALSE(CallExternal(0, b_->client, &FileLocking::LockByteRange,
                            LockFileParams{b_->Handle(kFile, 2), 5, 10, WaitType::Blocking, LockType::ProtectedRead,
                                           withdrawal.get_token()}));
  EXPECT_EQ(b_->clock.waits.load(), 3);

  // A token nobody stops leaves a blocking lock as it was, and the
  // withdrawn ones hold nothing: once A lets go, the range is B's.
  std::stop_source kept;
  b_->clock.OnWait([&](int wait) {
    if (wait == 5) {
      CallExternal(0, a_->client, &FileLocking::UnlockByteRange,
                   UnlockFileParams{a_->Handle(kFile, 1), UnlockFileParams::Range{0, 10}});
      a_->AgePast30Seconds();
      a_->Pass();
    }
  });
  EXPECT_TRUE(
      CallExternal(0, b_->client, &FileLocking::LockByteRange,
                   LockFileParams{waiting, 5, 10, WaitType::Blocking, LockType::ProtectedRead, kept.get_token()}));
}

TEST_F(FileLockingClientTest, ShutdownWritesOutAndGivesBackTheNodesLocksOnce) {
  // A node without client locks gives back what the hub holds for it
  // without a sync.
  ASSERT_TRUE(hub_.Lock(Whole(kOther), 3, LockType::Exclusive).granted);
  CallExternal(0, b_->client, &FileLockingControl::Shutdown);
  EXPECT_EQ(b_->fileSystem->SyncAlls(), 0);
  EXPECT_TRUE(HubLocks(3).empty());

  ASSERT_TRUE(a_->LockFile(a_->Handle(kFile, 1), LockType::Exclusive));
  LogCapture log("FileLockingClient");
  CallExternal(0, a_->client, &FileLockingControl::Shutdown);
  CallExternal(0, a_->client, &FileLockingControl::Shutdown);
  EXPECT_EQ(a_->fileSystem->SyncAlls(), 1);
  EXPECT_TRUE(HubLocks(2).empty());
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) { return line.second == "Enter FileLockingClient shutdown state"; }),
            1);
}

TEST_F(FileLockingClientTest, InitializeGivesBackWhatAnEarlierRunOfTheNodeLeft) {
  ASSERT_TRUE(hub_.Lock(Whole(kFile), 2, LockType::Exclusive).granted);
  CallExternal(0, a_->client, &FileLockingControl::Initialize, a_->fileSystemRef);
  EXPECT_TRUE(HubLocks(2).empty());
  EXPECT_TRUE(b_->LockFile(b_->Handle(kFile, 1), LockType::Exclusive));
}

TEST_F(FileLockingClientTest, AZeroLengthRangeRunsToTheEndOfTheFileAtEveryOffset) {
  // As POSIX record locks read a length of 0: however the file grows.
  for (const uint64_t offset : {uint64_t{0}, uint64_t{5}}) {
    SCOPED_TRACE(offset);
    const FileHandle a1 = a_->Handle(kFile, 1), b1 = b_->Handle(kFile, 1);
    ASSERT_TRUE(a_->LockRange(a1, offset, 0, LockType::Exclusive));
    EXPECT_FALSE(b_->LockRange(b1, 100, 10, LockType::ConcurrentRead));
    EXPECT_FALSE(b_->LockRange(b1, UINT64_MAX, 1, LockType::ConcurrentRead));
    EXPECT_EQ(b_->LockRange(b1, 0, offset == 0 ? 1 : offset, LockType::ConcurrentRead), offset != 0);
    // The unlock of the same range lets it go.
    CallExternal(0, a_->client, &FileLocking::UnlockByteRange,
                 UnlockFileParams{a1, UnlockFileParams::Range{offset, 0}});
    a_->AgePast30Seconds();
    a_->Pass();
    EXPECT_TRUE(HubLocks(2).empty());
    EXPECT_TRUE(b_->LockRange(b_->Handle(kFile, 2), 100, 10, LockType::Exclusive));
    b_->Close(b1);
    b_->Close(b_->Handle(kFile, 2));
    b_->AgePast30Seconds();
    b_->Pass();
  }
}

TEST_F(FileLockingClientTest, AByteRangeEndingPastTheLargestOffsetIsRefusedBeforeAnythingIsLocked) {
  const FileHandle handle = a_->Handle(kFile, 1);
  struct Case {
    uint64_t offset;
    uint64_t length;
  };
  for (const Case c : {Case{UINT64_MAX - 9, 11}, Case{2, UINT64_MAX}}) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
                a_->LockRange(handle, c.offset, c.length, LockType::Exclusive);
              }).message,
              "The byte range runs past the largest offset");
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
                CallExternal(0, a_->client, &FileLocking::UnlockByteRange,
                             UnlockFileParams{handle, UnlockFileParams::Range{c.offset, c.length}});
              }).message,
              "The byte range runs past the largest offset");
  }
  EXPECT_TRUE(HubLocks(2).empty());
  // A range up to the largest offset itself is a range like any other.
  ASSERT_TRUE(a_->LockRange(handle, UINT64_MAX - 9, 10, LockType::Exclusive));
  EXPECT_FALSE(b_->LockRange(b_->Handle(kFile, 1), UINT64_MAX, 1, LockType::ConcurrentRead));
  EXPECT_TRUE(b_->LockRange(b_->Handle(kFile, 2), UINT64_MAX - 10, 1, LockType::ConcurrentRead));
}

// ---- Many locks ---------------------------------------------------------------------------------

/// The machine's clocks, which a test may also move on at once: locks age
/// past their lingering time when the test says, while the lease runs out as
/// it does in use, however long the node's work takes.
class MovableRealClock final : public TimeSource {
 public:
  SteadyTime SteadyNow() const override { return TimeSource::Real()->SteadyNow() + Offset(); }
  SystemTime SystemNow() const override {
    return TimeSource::Real()->SystemNow() + std::chrono::duration_cast<SystemTime::duration>(Offset());
  }
  void Advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

 private:
  std::chrono::nanoseconds Offset() const { return std::chrono::nanoseconds(offset_.load()); }
  std::atomic<int64_t> offset_{0};
};

// A node that gives back tens of thousands of locks at once, as one does
// once the files a long run of makes took along have lingered out, keeps its
// lease and every lock still in use. The release pass once looked, for each
// file it gave back, through every lock the node held: one turn of the
// client's actor that held back the renewals beyond the lease, after which
// the node dropped every lock it held and what was written under them.
TEST(FileLockingClientManyLocksTest, GivingBackTensOfThousandsOfLocksAtOnceKeepsTheLeaseAndTheLocksInUse) {
  TempDir dir;
  LockingStore hub(dir.Path() / "hub");
  const auto clock = std::make_shared<MovableRealClock>();
  FileLockingClient::Timing timing = FileLockingClient::Timing::Real();
  timing.time = clock;
  // The test renews; the pass is the one it runs.
  timing.renewPeriod = std::chrono::hours(1);
  timing.releasePeriod = std::chrono::hours(1);
  // Once the locks are aged past their lingering time, the pass has nine
  // seconds of the lease left until the test's first renewal during it.
  timing.leaseTrust = std::chrono::seconds(40);
  Node node(dir.Path() / "a", hub.metaStore, 2, std::move(timing));

  constexpr uint64_t kLocks = 60000;
  constexpr uint64_t kFirst = 1000;
  for (uint64_t next = kFirst; next < kFirst + kLocks;) {
    const uint64_t along = std::min<uint64_t>(FileLockingProcCalls::kMaxPrelocks, kFirst + kLocks - next - 1);
    PrelockListGen::FilePrelockList siblings;
    for (uint64_t i = 1; i <= along; ++i) {
      siblings.emplace_back(next + i, 5);
    }
    const FileId asked(next, 5);
    ASSERT_TRUE(CallExternal(0, node.client, &FileLocking::AcquireClientLockExclusive, asked,
                             PrelockListGen::Func([siblings](const ActorRef&, const FileId&) { return siblings; }),
                             std::stop_token()));
    CallExternal(0, node.client, &FileLocking::ReleaseClientLockExclusive, asked);
    next += 1 + along;
  }
  // A lock in use all along.
  const FileHandle writer = node.Handle(kFile, 1);
  ASSERT_TRUE(node.LockFile(writer, LockType::Exclusive));
  ASSERT_EQ(CallExternal(0, node.client, &FileLockingInternal::HeldClientLocks).size(), kLocks + 1);

  CallExternal(0, node.client, &FileLocking::RenewLock);
  clock->Advance(std::chrono::seconds(31));
  std::future<void> pass = MakeExternalCall(0, node.client, &FileLockingInternal::ReleaseDecayedClientLocks);
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (pass.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pass did not end";
    CallExternal(0, node.client, &FileLocking::RenewLock);
  }
  pass.get();

  // What lingered went back to the hub; the writer's lock stayed, and
  // nothing was told lost.
  EXPECT_EQ(CallExternal(0, node.client, &FileLockingInternal::HeldClientLocks),
            (std::vector<std::pair<ClientLock, LockType>>{{Whole(kFile), LockType::Exclusive}}));
  EXPECT_TRUE(node.fileSystem->Lost().empty());
  const LockingPerf perf = hub.Perf();
  EXPECT_EQ(perf.lockedFiles, 1u);
  EXPECT_EQ(perf.lockCounts[0], 1u);  // Exclusive
}

}  // namespace
}  // namespace FileLockingTest

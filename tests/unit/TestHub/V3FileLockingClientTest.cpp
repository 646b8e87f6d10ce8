// The older-format file-locking client of two nodes, each an actor system of
// its own with its key-range locking proxy, against the hub's
// "KeyRangeLockingService" over the real TCP transport on 127.0.0.1. Time on
// the hub is a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "FileSystem/Locking/V3/FileLockingClient.h"
#include "FileSystemRefusals.h"
#include "HubClient.h"
#include "KeyRangeLocking/KeyRangeLockingProxy.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestHub.h"

namespace {

using namespace std::chrono_literals;
using KeyRangeLocking::LockType;
using TestHub::Hub;
using TestHub::HubClient;
using TestHub::HubOptions;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

FileId File(uint64_t counter) { return FileId(Version(1, counter)); }

// The file-system actor's folder sync as the client sees it: each call is
// recorded, and fails when told to.
class FolderSyncer final : public CallableActor<FileSystemRefusals> {
 public:
  explicit FolderSyncer(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  void SyncFolder(const FileId& folder, SyncDirection direction) override {
    {
      ThreadMutexLock lock(mutex_);
      calls_.emplace_back(folder, direction);
    }
    if (failure_) {
      throw std::runtime_error(*failure_);
    }
  }
  std::vector<std::pair<FileId, SyncDirection>> Calls() const {
    ThreadMutexLock lock(mutex_);
    return calls_;
  }

 private:
  const std::optional<std::string> failure_;
  mutable ThreadMutex mutex_;
  std::vector<std::pair<FileId, SyncDirection>> calls_ GUARDED_BY(mutex_);
};

// The client's time on the manual clock, which holds the client's delayed
// calls to itself until the test delivers them: the client's clock stands at
// the due time of the call last delivered.
V3::FileLockingClient::Timing TimingOn(const std::shared_ptr<ManualClock>& clock) {
  V3::FileLockingClient::Timing timing = V3::FileLockingClient::Timing::Real();
  timing.time = clock;
  // The client owns the clock through its timing; the held calls must not.
  timing.sendDelayed = [held = clock.get()](int64_t delayMs, const ActorRef& self, std::unique_ptr<Message> call) {
    auto message = std::make_shared<std::unique_ptr<Message>>(std::move(call));
    held->Hold(std::chrono::milliseconds(delayMs), [self, message] { self->Tell(std::move(*message), nullptr); });
  };
  return timing;
}

// One node: its own actor system, hub connection, proxy and file-locking
// client.
class Node {
 public:
  Node(const Hub& hub, NodeId id, V3::FileLockingClient::Timing timing = V3::FileLockingClient::Timing::Real())
      : client_(hub.CaPem(), kKelsum, hub.Port()) {
    ActorSystem& system = client_.System();
    ActorRef service = client_.Service("KeyRangeLockingService");
    ActorRef proxy = system.CreateActorOf(system.GetDispatcher(), "KeyRangeLockingProxy", [service] {
      return new KeyRangeLocking::KeyRangeLockingProxy(service, nullptr);
    });
    locking_ = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient", [proxy, id, timing] {
      return new V3::FileLockingClient(proxy, nullptr, nullptr, id, timing);
    });
  }

  /// A file-system actor of this node (the actor system owns `syncer`).
  ActorRef AddFileSystem(const std::string& name, FolderSyncer* syncer) {
    return System().CreateActorOf(System().GetDispatcher(), name, [syncer] { return syncer; });
  }

  // Releases and renewals get no answer from the hub: the calls that make
  // them end with a listing on the same connection, which the hub answers
  // only after it has served them.
  void Initialize(const ActorRef& fileSystem = nullptr) {
    CallExternal(0, locking_, &FileLockingControl::Initialize, fileSystem);
    Locks();
  }
  void Shutdown() {
    CallExternal(0, locking_, &FileLockingControl::Shutdown);
    Locks();
  }

  bool LockFile(uint64_t handle, LockType type, const FileId& file) {
    return CallExternal(0, locking_, &V3::FileLocking::LockFile, Handle(handle, file), type, FileId());
  }
  bool LockBytes(uint64_t handle, LockType type, const FileId& file, uint64_t offset, uint64_t length) {
    LockFileParams params;
    params.handle = Handle(handle, file);
    params.offset = offset;
    params.length = length;
    params.waitType = WaitType::NonBlocking;
    params.lockType = type;
    return CallExternal(0, locking_, &V3::FileLocking::LockByteRange, params, FileId());
  }
  void UnlockBytes(uint64_t handle, const FileId& file, uint64_t offset, uint64_t length) {
    UnlockFileParams params;
    params.handle = Handle(handle, file);
    params.range = UnlockFileParams::Range{offset, length};
    CallExternal(0, locking_, &V3::FileLocking::UnlockByteRange, params, FileId());
    Locks();
  }
  void Close(uint64_t handle, const FileId& file) {
    CallExternal(0, locking_, &V3::FileLocking::ClearAllLocksForFileHandle, Handle(handle, file), FileId());
    Locks();
  }
  /// A refused folder lock is given back.
  bool LockParent(const FileId& folder) {
    const bool locked = CallExternal(0, locking_, &V3::FileLocking::LockParentId, folder);
    Locks();
    return locked;
  }
  void Renew() {
    CallExternal(0, locking_, &V3::FileLocking::RenewLock);
    Locks();
  }
  bool HasRemoteLocks(const FileId& file) {
    return CallExternal(0, locking_, &V3::FileLocking::HasRemoteLocks, file, FileId());
  }
  /// "<node>/<handle> <type> <file counter>" per lock the hub lists.
  std::vector<std::string> Locks() {
    std::vector<std::string> texts;
    for (const FileLockEntry& entry : CallExternal(0, locking_, &V3::FileLocking::ListLocks).fileLocks) {
      texts.push_back(std::to_string(entry.owner.nodeId) + "/" + std::to_string(entry.owner.lockId) + " " +
                      std::string(KeyRangeLocking::LockTypeName(entry.lockType)) + " " +
                      std::to_string(entry.fileId.GetCounter()));
    }
    return texts;
  }

  ActorSystem& System() { return client_.System(); }

 private:
  static FileHandle Handle(uint64_t handle, const FileId& file) {
    FileHandle result;
    result.fileId = file;
    result.handle = handle;
    return result;
  }

  HubClient client_;
  ActorRef locking_;
};

class V3FileLockingClientTest : public ::testing::Test {
 protected:
  V3FileLockingClientTest() {
    HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.lockTime = hubClock_;
    hub_ = std::make_unique<Hub>(std::move(options));
  }

  void Advance(std::chrono::milliseconds by) { hubClock_->Advance(by); }

  // Runs the node's clock up to `until` (from the test's start) with the
  // hub's clock alongside: each delayed call is delivered as it comes due,
  // and served at the hub before the next (a listing on its connection).
  void RunUntil(Node& node, ManualClock& clock, std::chrono::milliseconds until) {
    while (const std::optional<std::chrono::nanoseconds> due = clock.NextDue()) {
      if (*due > until) {
        break;
      }
      hubClock_->Set(*due);
      ASSERT_TRUE(clock.DeliverNext());
      node.Locks();
    }
    hubClock_->Set(until);
    clock.Set(until);
  }

  TempDir dir_;
  // The hub's: both stand at the test's start at zero.
  const std::shared_ptr<ManualClock> hubClock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Hub> hub_;
};

TEST_F(V3FileLockingClientTest, AFileLockedByOneNodeIsRefusedToTheOtherAsTheCompatibilityTableSays) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  constexpr LockType kTypes[] = {LockType::ConcurrentRead, LockType::ConcurrentWrite, LockType::ProtectedRead,
                                 LockType::ProtectedWrite, LockType::Exclusive};
  // Rows: asked; columns: held.
  constexpr bool kCompatible[5][5] = {
      {true, true, true, true, false},    {true, true, false, false, false},   {true, false, true, false, false},
      {true, false, false, false, false}, {false, false, false, false, false},
  };
  uint64_t file = 0;
  for (int held = 0; held < 5; ++held) {
    for (int asked = 0; asked < 5; ++asked) {
      ++file;
      ASSERT_TRUE(a.LockFile(1, kTypes[held], File(file)));
      EXPECT_EQ(b.LockFile(1, kTypes[asked], File(file)), kCompatible[asked][held])
          << KeyRangeLocking::LockTypeName(kTypes[asked]) << " asked while "
          << KeyRangeLocking::LockTypeName(kTypes[held]) << " is held";
      EXPECT_TRUE(b.HasRemoteLocks(File(file)));
      EXPECT_FALSE(b.HasRemoteLocks(File(file + 1000)));
    }
  }

  // Byte ranges conflict only where they overlap.
  struct Case {
    uint64_t offset;
    uint64_t length;
    bool granted;
  };
  constexpr Case kCases[] = {{0, 100, true}, {0, 101, false}, {199, 10, false}, {150, 1, false}, {200, 100, true}};
  ASSERT_TRUE(a.LockBytes(1, LockType::Exclusive, File(500), 100, 100));
  for (const Case& c : kCases) {
    EXPECT_EQ(b.LockBytes(1, LockType::ConcurrentRead, File(500), c.offset, c.length), c.granted)
        << c.offset << "+" << c.length;
  }
}

TEST_F(V3FileLockingClientTest, LocksGoWithTheirRangeOrTheirHandle) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  ASSERT_TRUE(a.LockBytes(7, LockType::Exclusive, File(1), 0, 10));
  ASSERT_TRUE(a.LockBytes(7, LockType::Exclusive, File(1), 20, 10));
  ASSERT_TRUE(a.LockFile(7, LockType::ProtectedWrite, File(2)));
  ASSERT_TRUE(a.LockFile(8, LockType::ConcurrentRead, File(3)));
  EXPECT_FALSE(a.LockFile(9, LockType::Exclusive, File(3))) << "another handle of the node is another owner";

  // A length of 0 runs to the end of the file, as POSIX record locks read it.
  ASSERT_TRUE(a.LockBytes(8, LockType::Exclusive, File(1), 40, 0));
  EXPECT_FALSE(b.LockBytes(5, LockType::ConcurrentRead, File(1), 100, 10)) << "past the offset, however far";
  EXPECT_FALSE(b.LockBytes(5, LockType::ConcurrentRead, File(1), UINT64_MAX, 1)) << "to the largest offset";
  EXPECT_TRUE(b.LockBytes(5, LockType::ConcurrentRead, File(1), 35, 5)) << "before the offset";
  a.UnlockBytes(8, File(1), 40, 0);
  EXPECT_TRUE(b.LockBytes(5, LockType::Exclusive, File(1), 100, 10)) << "the unlock of the same range lets it go";
  EXPECT_FALSE(b.LockBytes(5, LockType::Exclusive, File(1), 5, 1)) << "what else the node holds stays";
  b.Close(5, File(1));
  a.UnlockBytes(7, File(1), 0, 10);
  EXPECT_TRUE(b.LockBytes(1, LockType::Exclusive, File(1), 0, 10)) << "the released range";
  EXPECT_FALSE(b.LockBytes(1, LockType::Exclusive, File(1), 25, 1)) << "the range still held";

  a.Close(7, File(1));
  EXPECT_TRUE(b.LockBytes(1, LockType::Exclusive, File(1), 25, 1));
  EXPECT_TRUE(b.LockFile(1, LockType::Exclusive, File(2)));
  EXPECT_EQ(b.Locks(), (std::vector<std::string>{"1/8 ConcurrentRead 3", "2/1 Exclusive 1", "2/1 Exclusive 1",
                                                 "2/1 Exclusive 2"}))
      << "handle 8 keeps its lock";
  a.Close(99, File(1));  // a handle without locks releases nothing
  EXPECT_EQ(b.Locks().size(), 4u);
}

TEST_F(V3FileLockingClientTest, RenewLockKeepsTheNodesLocksAliveAndWithoutItTheyDecay) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  ASSERT_TRUE(a.LockFile(1, LockType::Exclusive, File(1)));

  Advance(50s);
  a.Renew();
  Advance(50s);
  EXPECT_FALSE(b.LockFile(1, LockType::ConcurrentRead, File(1))) << "100 s after locking, 50 s after renewing";
  Advance(11s);
  EXPECT_TRUE(b.LockFile(1, LockType::ConcurrentRead, File(1))) << "61 s without renewal";
}

TEST_F(V3FileLockingClientTest, ANodesLocksAreClearedWhenItsClientStopsAndWhenItStartsAgain) {
  Node b(*hub_, 2);
  {
    Node a(*hub_, 1);
    a.Initialize();
    ASSERT_TRUE(a.LockFile(1, LockType::Exclusive, File(1)));
    a.Shutdown();
    EXPECT_TRUE(b.LockFile(1, LockType::Exclusive, File(1))) << "released at shutdown";
    b.Close(1, File(1));

    ASSERT_TRUE(a.LockFile(1, LockType::Exclusive, File(2)));
  }  // node 1 ends without shutting down: its locks stay with the hub
  EXPECT_FALSE(b.LockFile(1, LockType::Exclusive, File(2)));

  Node again(*hub_, 1);
  again.Initialize();
  EXPECT_EQ(b.Locks(), std::vector<std::string>{}) << "the restarted node gave up what it held before";
  EXPECT_TRUE(b.LockFile(1, LockType::Exclusive, File(2)));
}

TEST_F(V3FileLockingClientTest, ALockTheServiceFailsIsAnErrorNotARefusal) {
  Node a(*hub_, 1);
  // A range that ends before it starts.
  EXPECT_THROW(a.LockBytes(1, LockType::Exclusive, File(1), UINT64_MAX, 2), InvalidArgumentException);
  EXPECT_TRUE(a.Locks().empty());
  // The client refuses that one itself; the service's own refusal arrives
  // the same way.
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::INVALID_ARGUMENT, "not today");
  EXPECT_THROW(a.LockBytes(1, LockType::Exclusive, File(1), 0, 2), InvalidArgumentException);
  EXPECT_TRUE(a.Locks().empty());
}

TEST_F(V3FileLockingClientTest, AParentFolderIsLockedOnlyOnceItsMetadataIsSynchronised) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  LogCapture log("V3FileLockingClient");

  // No file system: refused, nothing kept.
  a.Initialize();
  EXPECT_FALSE(a.LockParent(File(10)));
  EXPECT_EQ(log.Count(3, "AwaitSync operation invoked without existing file system!"), 1);
  EXPECT_EQ(log.Count("AwaitSync begin"), 0);
  EXPECT_TRUE(b.LockFile(1, LockType::Exclusive, File(10))) << "the refused folder lock was given back";
  b.Close(1, File(10));

  // A failing sync: refused with the reason, nothing kept.
  auto* failing = new FolderSyncer(std::string("metadata unreachable"));
  a.Initialize(a.AddFileSystem("FailingFileSystem", failing));
  EXPECT_FALSE(a.LockParent(File(11)));
  ASSERT_EQ(failing->Calls().size(), 1u);
  EXPECT_EQ(failing->Calls()[0].first, File(11));
  EXPECT_EQ(log.Count(3, "Locking file failed during metadata synchronization! Reason: metadata unreachable"), 1);
  EXPECT_EQ(log.Count(8, "AwaitSync begin parent folder"), 1);
  EXPECT_EQ(log.Count(8, "AwaitSync end parent folder"), 1);
  EXPECT_TRUE(b.LockFile(1, LockType::Exclusive, File(11)));
  b.Close(1, File(11));

  // A sync that works: the folder is held for reading by the node.
  auto* working = new FolderSyncer(std::nullopt);
  a.Initialize(a.AddFileSystem("FileSystem", working));
  EXPECT_TRUE(a.LockParent(File(12)));
  EXPECT_EQ(working->Calls().size(), 1u);
  EXPECT_EQ(log.Count(8, "AwaitSync end parent folder"), 2);
  EXPECT_FALSE(b.LockFile(1, LockType::Exclusive, File(12)));
  EXPECT_TRUE(b.LockFile(1, LockType::ConcurrentRead, File(12)));
  EXPECT_EQ(b.Locks(), (std::vector<std::string>{"1/0 ConcurrentRead 12", "2/1 ConcurrentRead 12"}));
}

TEST_F(V3FileLockingClientTest, ALockHeldForTenRetentionPeriodsKeepsRefusingTheOtherNodeUntilItsHolderIsGone) {
  auto clock = std::make_shared<ManualClock>();
  auto a = std::make_unique<Node>(*hub_, 1, TimingOn(clock));
  Node b(*hub_, 2);
  a->Initialize();
  ASSERT_TRUE(a->LockFile(1, LockType::Exclusive, File(1)));

  const std::chrono::milliseconds retention = std::chrono::seconds(V3::FileLockingClient::kRetentionSeconds);
  for (std::chrono::milliseconds at = 30s; at <= 10 * retention; at += 30s) {
    RunUntil(*a, *clock, at);
    ASSERT_FALSE(b.LockFile(1, LockType::ConcurrentRead, File(1))) << "at " << at.count() << " ms";
  }
  // A renewal asked from outside runs, and the renewals go on as one chain
  // (and the parent-lock clearances as another).
  a->Renew();
  EXPECT_EQ(clock->HeldCount(), 2u);

  // The holder is gone without giving anything up: its last renewal was at
  // 600 s.
  clock->DropHeld();
  a.reset();
  Advance(59s);
  EXPECT_FALSE(b.LockFile(1, LockType::ConcurrentRead, File(1))) << "59 s after the last renewal";
  Advance(2s);
  EXPECT_TRUE(b.LockFile(1, LockType::ConcurrentRead, File(1))) << "61 s after the last renewal";
}

TEST_F(V3FileLockingClientTest, AParentFolderLockIsGivenBackOnceUnusedForItsDecayTime) {
  auto clock = std::make_shared<ManualClock>();
  Node a(*hub_, 1, TimingOn(clock));
  Node b(*hub_, 2);
  auto* syncer = new FolderSyncer(std::nullopt);
  a.Initialize(a.AddFileSystem("FileSystem", syncer));
  ASSERT_TRUE(a.LockParent(File(12)));
  ASSERT_TRUE(a.LockParent(File(13)));

  RunUntil(a, *clock, 20s);
  ASSERT_TRUE(a.LockParent(File(12))) << "used again";
  RunUntil(a, *clock, 29s);
  EXPECT_FALSE(b.LockFile(1, LockType::Exclusive, File(12)));
  EXPECT_FALSE(b.LockFile(2, LockType::Exclusive, File(13)));
  // The clearance at 30 s gives back folder 13 (unused for 30 s) and keeps
  // 12 (used 10 s ago); the one at 60 s gives back 12. The node's renewals
  // keep its leases meanwhile.
  RunUntil(a, *clock, 31s);
  EXPECT_FALSE(b.LockFile(1, LockType::Exclusive, File(12)));
  EXPECT_TRUE(b.LockFile(2, LockType::Exclusive, File(13)));
  RunUntil(a, *clock, 61s);
  EXPECT_TRUE(b.LockFile(1, LockType::Exclusive, File(12)));
  EXPECT_EQ(a.Locks(), (std::vector<std::string>{"2/2 Exclusive 13", "2/1 Exclusive 12"}));
}

TEST_F(V3FileLockingClientTest, AByteRangeEndingPastTheLargestOffsetIsRefusedBeforeAnythingIsLocked) {
  Node a(*hub_, 1);
  Node b(*hub_, 2);
  struct Case {
    uint64_t offset;
    uint64_t length;
  };
  for (const Case c : {Case{UINT64_MAX - 9, 11}, Case{2, UINT64_MAX}, Case{UINT64_MAX, UINT64_MAX}}) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
                a.LockBytes(1, LockType::Exclusive, File(1), c.offset, c.length);
              }).message,
              "The byte range runs past the largest offset");
    EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { a.UnlockBytes(1, File(1), c.offset, c.length); }).message,
              "The byte range runs past the largest offset");
  }
  EXPECT_TRUE(a.Locks().empty());
  // A range up to the largest offset itself is a range like any other.
  ASSERT_TRUE(a.LockBytes(1, LockType::Exclusive, File(1), UINT64_MAX - 9, 10));
  EXPECT_FALSE(b.LockBytes(1, LockType::ConcurrentRead, File(1), UINT64_MAX, 1));
  EXPECT_TRUE(b.LockBytes(1, LockType::ConcurrentRead, File(1), UINT64_MAX - 10, 1));
}

}  // namespace

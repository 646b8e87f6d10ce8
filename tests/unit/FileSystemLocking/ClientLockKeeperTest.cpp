// How the file-locking client obtains and keeps client locks: a client actor
// with its own metadata store (LMDB) whose link to the hub's store runs the
// procedures on a second store (LMDB) that serves the file-locking service,
// both on real actors in this process.
#include "FileSystem/Locking/ClientLockKeeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/FileLockingProcCalls.h"
#include "FileSystem/Locking/FileSystemLockingCalls.h"
#include "LogCapture.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "ThrownBy.h"
#include "FileLockingServiceTestSupport.h"

namespace FileLockingTest {
namespace {

constexpr NodeId kNode = 2;
const FileId kMain(30, 5);

/// The client store's way to the hub's store: runs the procedure there and
/// answers with a conflict flag the test sets, or fails when told to.
class HubStage final : public MetaStoreStage, public RemoteStageStoredProc {
 public:
  explicit HubStage(const Logger& parent) : MetaStoreStage(parent, "Hub", 0) {}
  RemoteStageProcResult InvokeRemoteProc(const ProcParams& params) override {
    if (fail) {
      ORVIK_THROW(TransportException("hub unreachable"));
    }
    MetaStoreProcResult answer = SyncCall(0, hub, &MetaStoreBase::InvokeProc, params);
    RemoteStageProcResult result;
    result.value = answer.value;
    result.flag = conflict.load();
    ++calls;
    return result;
  }

  ActorRef hub;
  std::atomic<uint8_t> conflict{0};
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};
};

/// What the test reads of one client lock.
struct LockView {
  ClientLock lock;
  KeyRangeLocking::LockType level;
  int32_t useCount;
  bool lingering;
  bool ofInterest;
  bool held;
};

class KeeperCalls {
 public:
  virtual ~KeeperCalls() = default;
  virtual bool Ensure(ClientLock lock, KeyRangeLocking::LockType level, PrelockListGen::Func prelock,
                      uint8_t hint) = 0;
  virtual std::vector<LockView> Locks() = 0;
  /// Whether an operation holds or waits for the file.
  virtual bool IsBusy(FileId file) = 0;
  virtual void Hold(FileId file) = 0;
  virtual void SetFileSystem(ActorRef fileSystem) = 0;
};

/// Hosts the keeper as the client's actor does: each lock takes the file's
/// mutex first.
class KeeperHost final : public CallableActor<KeeperCalls> {
 public:
  KeeperHost(ActorRef metaStore, ActorRef procTarget)
      : keeper(this, std::move(metaStore), std::move(procTarget), kNode) {}

  bool Ensure(ClientLock lock, KeyRangeLocking::LockType level, PrelockListGen::Func prelock,
              uint8_t hint) override {
    auto guard = MutexMapGuard::Lock(&keeper.GetFileMutexes(), lock.fileId);
    return keeper.EnsureClientLock(lock, level, prelock, hint, guard, WaitType::Blocking);
  }
  std::vector<LockView> Locks() override {
    std::vector<LockView> views;
    for (const auto& [lock, state] : keeper.GetClientLocks()) {
      views.push_back(LockView{lock, state.level, state.useCount, state.lingering, state.ofInterest,
                               state.heldGuard != nullptr});
    }
    return views;
  }
  bool IsBusy(FileId file) override { return keeper.GetFileMutexes().Find(file); }
  void Hold(FileId file) override { held_.push_back(MutexMapGuard::Lock(&keeper.GetFileMutexes(), file)); }
  void SetFileSystem(ActorRef fileSystem) override { keeper.SetFileSystem(fileSystem); }

  ClientLockKeeper keeper;

 private:
  std::vector<std::shared_ptr<MutexMapGuard>> held_;
};

class ClientLockKeeperTest : public ::testing::Test {
 protected:
  ClientLockKeeperTest()
      : hub_(dir_.Path() / "hub"),
        hubStage_(std::make_shared<HubStage>(Logger("Client"))),
        client_(dir_.Path() / "client", false, hubStage_, false) {
    hubStage_->hub = hub_.metaStore;
    ActorSystem& system = client_.System();
    link_ = hub_.metaStore;
    fileSystem_ = new RecordingFileSystem();
    RecordingFileSystem* fileSystem = fileSystem_;
    fileSystemRef_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [fileSystem] { return fileSystem; });
    ActorRef metaStore = client_.metaStore, link = link_;
    host_ = new KeeperHost(metaStore, link);
    KeeperHost* host = host_;
    hostRef_ = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient", [host] { return host; });
    // From outside the actors, as the client's constructor does it.
    host_->keeper.RegisterFetchProc();
    CallExternal(0, hostRef_, &KeeperCalls::SetFileSystem, fileSystemRef_);
  }

  bool Ensure(const ClientLock& lock, LockType level, uint8_t hint = 0,
              const PrelockListGen::Func& prelock = PrelockListGen::LockableSiblings) {
    return CallExternal(0, hostRef_, &KeeperCalls::Ensure, lock, level, prelock, hint);
  }
  std::vector<LockView> Locks() { return CallExternal(0, hostRef_, &KeeperCalls::Locks); }
  std::optional<LockView> Find(const ClientLock& lock) {
    for (const LockView& view : Locks()) {
      if (view.lock == lock) {
        return view;
      }
    }
    return std::nullopt;
  }
  /// The node's locks as the hub lists them.
  size_t HubLocks(NodeId node) {
    const LockingPerf perf = hub_.Perf();
    static_cast<void>(perf);
    MetaStoreProcResult listed =
        hub_.Invoke(FileLockingProcedures::kListFileLocks, FileLockingProcCalls::ListFileLocks(0).argument);
    size_t count = 0;
    for (ProcDataSet& set : listed.dataSets) {
      for (set.iterator->MoveFirst(); set.iterator->IsValid(); set.iterator->MoveNext()) {
        count += FileLockEntryFromListRecord(set.iterator->GetKey(), set.iterator->GetValue()).owner.nodeId == node;
      }
    }
    return count;
  }

  TempDir dir_;
  LockingStore hub_;
  std::shared_ptr<HubStage> hubStage_;
  LockingStore client_;
  ActorRef link_;
  RecordingFileSystem* fileSystem_ = nullptr;
  ActorRef fileSystemRef_;
  KeeperHost* host_ = nullptr;
  ActorRef hostRef_;
};

TEST_F(ClientLockKeeperTest, SiblingsComeAlongAndLaterLocksAreGrantedLocally) {
  const FileId first(31, 5), second(32, 5);
  for (const FileId& file : {kMain, first, second}) {
    hub_.PutNode(file);
  }
  // The generator names the file itself too: it is never a prelock.
  fileSystem_->SetSiblings({kMain, first, second});
  ASSERT_TRUE(Ensure(Whole(kMain), LockType::ProtectedWrite, 1));
  const std::vector<LockView> locks = Locks();
  ASSERT_EQ(locks.size(), 3u);
  for (const LockView& view : locks) {
    EXPECT_EQ(view.level, LockType::ProtectedWrite);  // siblings get the asked level
    EXPECT_FALSE(view.held);
    EXPECT_FALSE(view.ofInterest);
    // Only the asked file, with hint 1, does not linger.
    EXPECT_EQ(view.lingering, view.lock.fileId != kMain);
  }
  EXPECT_EQ(HubLocks(kNode), 3u);
  EXPECT_EQ(fileSystem_->Invalidated(), (std::vector<std::vector<FileId>>{{kMain, first, second}}));
  EXPECT_EQ(hubStage_->calls.load(), 1);

  // Covered: no call to the hub, the entry is only touched.
  const uint64_t lockCalls = hub_.Perf().lockFiles.succeeded;
  EXPECT_TRUE(Ensure(Whole(kMain), LockType::ConcurrentRead));
  EXPECT_TRUE(Ensure(Whole(first), LockType::ProtectedWrite, 1));
  EXPECT_EQ(hub_.Perf().lockFiles.succeeded, lockCalls);
  EXPECT_EQ(Find(Whole(kMain))->useCount, 2);
  EXPECT_FALSE(Find(Whole(first))->lingering);

  // A higher level is asked of the hub and promotes the entry, keeping its
  // use history.
  fileSystem_->SetSiblings({});
  EXPECT_TRUE(Ensure(Whole(kMain), LockType::Exclusive));
  EXPECT_EQ(Find(Whole(kMain))->level, LockType::Exclusive);
  EXPECT_EQ(Find(Whole(kMain))->useCount, 3);
  EXPECT_EQ(hub_.Perf().lockFiles.succeeded, lockCalls + 1);
}

// As many as one call to the hub carries.
TEST_F(ClientLockKeeperTest, AtMostACallsSiblingsAndNoneThatAnotherOperationHolds) {
  PrelockListGen::FilePrelockList siblings;
  for (uint64_t i = 0; i < 600; ++i) {
    siblings.emplace_back(1000 + i, 5);
  }
  fileSystem_->SetSiblings(siblings);
  CallExternal(0, hostRef_, &KeeperCalls::Hold, FileId(1000, 5));
  ASSERT_TRUE(Ensure(Whole(kMain), LockType::ConcurrentRead));
  const std::vector<LockView> locks = Locks();
  EXPECT_EQ(locks.size(), 1u + FileLockingProcCalls::kMaxPrelocks);
  EXPECT_FALSE(Find(Whole(FileId(1000, 5))).has_value());
  EXPECT_TRUE(Find(Whole(FileId(1000 + FileLockingProcCalls::kMaxPrelocks, 5))).has_value());
  EXPECT_FALSE(Find(Whole(FileId(1001 + FileLockingProcCalls::kMaxPrelocks, 5))).has_value());
  // The siblings' mutexes were only held for the call.
  EXPECT_FALSE(CallExternal(0, hostRef_, &KeeperCalls::IsBusy, FileId(1001, 5)));
  EXPECT_TRUE(CallExternal(0, hostRef_, &KeeperCalls::IsBusy, FileId(1000, 5)));
}

TEST_F(ClientLockKeeperTest, SiblingsAreKeptWhenTheAskedFileIsRefused) {
  const FileId sibling(33, 5);
  ASSERT_TRUE(hub_.Lock(Whole(kMain), 9, LockType::Exclusive).granted);
  fileSystem_->SetSiblings({sibling});
  EXPECT_FALSE(Ensure(Whole(kMain), LockType::ConcurrentRead));
  EXPECT_FALSE(Find(Whole(kMain)).has_value());
  const std::optional<LockView> kept = Find(Whole(sibling));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->level, LockType::ConcurrentRead);
  EXPECT_TRUE(kept->lingering);

  // Nothing granted at all: nothing stored.
  fileSystem_->SetSiblings({});
  EXPECT_FALSE(Ensure(Whole(kMain), LockType::Exclusive));
  EXPECT_EQ(Locks().size(), 1u);
}

TEST_F(ClientLockKeeperTest, FetchTroubleKeepsTheLocksButBlocksTheirFiles) {
  const FileId sibling(34, 5);
  fileSystem_->SetSiblings({sibling});
  hubStage_->conflict = 1;
  LogCapture log("FileLockingClient");
  EXPECT_EQ(ThrownBy<LockingException>([&] { Ensure(Whole(kMain), LockType::Exclusive); }).message,
            "Conflicts detected");
  for (const FileId& file : {kMain, sibling}) {
    const std::optional<LockView> view = Find(Whole(file));
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->held);
    EXPECT_TRUE(view->ofInterest);
    EXPECT_FALSE(view->lingering);
    EXPECT_TRUE(CallExternal(0, hostRef_, &KeeperCalls::IsBusy, file));
  }
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.second == "Conflicts detected while trying to lock . Reject lock request.";
  }));
  EXPECT_TRUE(fileSystem_->Invalidated().empty());

  // A fetch that fails is a refusal, with the same blocking.
  const FileId other(35, 5);
  fileSystem_->SetSiblings({});
  hubStage_->conflict = 0;
  hubStage_->fail = true;
  EXPECT_FALSE(Ensure(Whole(other), LockType::ProtectedRead));
  EXPECT_TRUE(Find(Whole(other))->held);
  EXPECT_TRUE(CallExternal(0, hostRef_, &KeeperCalls::IsBusy, other));
}

// A lock call whose invalidation of the locked files' cached contents fails
// would leave the holder reading, under the lock, pages of blocks another
// node rewrote: it fails with the invalidation's error and, as a failing
// "LockFiles", keeps nothing; what the hub granted it, sibling included, is
// given back at once.
TEST_F(ClientLockKeeperTest, AFailingLockCallOrInvalidationKeepsNothing) {
  const FileId sibling(36, 5);
  fileSystem_->SetSiblings({sibling});
  hub_.gc->SetFailing(true);
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Ensure(Whole(kMain), LockType::Exclusive); }).message,
            "collector refused");
  EXPECT_TRUE(Locks().empty());
  EXPECT_FALSE(CallExternal(0, hostRef_, &KeeperCalls::IsBusy, sibling));

  hub_.gc->SetFailing(false);
  hub_.UnlockHost(kNode);
  for (const FileId& file : {kMain, sibling}) {
    hub_.PutNode(file);
  }
  fileSystem_->FailInvalidation();
  LogCapture log("FileLockingClient");
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] { Ensure(Whole(kMain), LockType::Exclusive); }).message,
            "cache busy");
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.second.find("Locking file failed during cache invalidation ! Reason: ") == 0;
  }));
  EXPECT_TRUE(Locks().empty());
  EXPECT_EQ(HubLocks(kNode), 0u);
  EXPECT_FALSE(CallExternal(0, hostRef_, &KeeperCalls::IsBusy, sibling));

  // With the cache well again, the next call is granted afresh.
  fileSystem_->FailInvalidation(false);
  EXPECT_TRUE(Ensure(Whole(kMain), LockType::Exclusive));
  EXPECT_FALSE(Find(Whole(kMain))->held);
  EXPECT_EQ(HubLocks(kNode), 2u);
}

}  // namespace
}  // namespace FileLockingTest

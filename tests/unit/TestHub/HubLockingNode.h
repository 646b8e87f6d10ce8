// A node of the file-locking tests on the hub for tests: its own metadata
// store (LMDB) and file-locking client, reaching the hub's metadata store
// over TLS on 127.0.0.1 through the client's own metadata-store proxy, on a
// virtual clock of its own that each of the client's waits moves.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileSystem/Locking/FileLockLease.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "HubClient.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "TestHub.h"
#include "CallableTestSupport.h"
#include "FileLockingServiceTestSupport.h"
#include "ManualClock.h"
#include "TargetSettingsManager.h"

namespace HubLocking {

using FileLockingTest::LockingStore;
using FileLockingTest::RecordingFileSystem;
using KeyRangeLocking::LockType;

inline constexpr char kKelsum[] = "0a0b0c0d-0000-4000-8000-00000000f10c";

/// A client's clock: moves by each wait, and by the test; a hook runs at
/// each wait.
class ClientClock {
 public:
  /// `leaseTrust`: the tests renew when they choose, so by default the
  /// locks are trusted across their ageing. `handOverAfter`: by default a
  /// lock another node wants goes at the first renewal that tells.
  FileLockingClient::Timing Make(std::chrono::milliseconds leaseTrust = std::chrono::hours(1),
                                 std::chrono::milliseconds handOverAfter = std::chrono::milliseconds(0)) {
    FileLockingClient::Timing timing;
    timing.time = time;
    timing.awaitDelay = [this](ResumableActor& actor, std::chrono::milliseconds delay) {
      time->Advance(delay * waitScale.load());
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        hook = std::move(onWait_);
        onWait_ = nullptr;
      }
      if (hook) {
        hook();
      }
      actor.AwaitDelay(0);
    };
    // Far apart: the tests run renewals and passes themselves.
    timing.renewPeriod = std::chrono::hours(1);
    timing.releasePeriod = std::chrono::hours(1);
    timing.handOverAfter = handOverAfter;
    timing.leaseTrust = leaseTrust;
    return timing;
  }
  /// Runs once, at the next wait.
  void AtNextWait(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    onWait_ = std::move(hook);
  }

  const std::shared_ptr<ManualClock> time = std::make_shared<ManualClock>(std::chrono::milliseconds(1000));
  /// How many times its length each wait moves the clock: above 1, a
  /// blocking call reaches its deadline in fewer attempts.
  std::atomic<int> waitScale{1};

 private:
  std::mutex mutex_;
  std::function<void()> onWait_;
};

/// One node: its hub connection and proxy, its store, its file-system actor
/// and its client. Dropping it without Shutdown is a node that died.
class Node {
 public:
  /// The client's `method`, waited for with the tests' bound: a client that
  /// never answers fails the test at this line, and is stopped (later calls
  /// then fail as calls on a stopped actor), instead of hanging the run.
  template <typename Method, typename... Args>
  auto Call(Method method, Args&&... args) {
    ActorRef target = client;
    return callable_test::FinishRunnerCall(MakeExternalCall(0, target, method, std::forward<Args>(args)...),
                                           store_.System(), target, __builtin_FILE(), __builtin_LINE(),
                                           "The file-locking client's call");
  }

  /// `settings`: what the node's configuration answers; none: the node has
  /// no configuration actor, and its client keeps its defaults.
  /// `handOverAfter`: the client's, as ClientClock::Make takes it.
  Node(const TestHub::Hub& hub, const boost::filesystem::path& directory, NodeId id,
       std::chrono::milliseconds leaseTrust = std::chrono::hours(1),
       std::shared_ptr<TargetSettings> settings = nullptr,
       std::chrono::milliseconds handOverAfter = std::chrono::milliseconds(0))
      : connection_(hub.CaPem(), kKelsum, hub.Port()),
        stage_(std::make_shared<FileLockingTest::ProxyStage>()),
        store_(directory, false, stage_, false) {
    ActorRef service = connection_.Service("KeyStoreService");
    proxy_ = connection_.System().CreateActorOf(connection_.System().GetDispatcher(), "RemoteKeystore", [service] {
      return CreateMetaStoreProxy(service, nullptr, nullptr);
    });
    stage_->proxy = proxy_;
    ActorSystem& system = store_.System();
    fileSystem = new RecordingFileSystem();
    RecordingFileSystem* fs = fileSystem;
    const ActorRef fileSystemRef = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [fs] { return fs; });
    if (settings) {
      system.CreateActorOf(system.GetDispatcher(), "ClientConfigManager",
                           [settings] { return new TargetSettingsManager(settings); });
    }
    auto* created = new FileLockingClient(store_.metaStore, proxy_, id, clock.Make(leaseTrust, handOverAfter));
    lease_ = created->Lease();
    client = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient", [created] { return created; });
    Call(&FileLockingControl::Initialize, fileSystemRef);
  }

  bool LockFile(const FileId& file, uint64_t handle, LockType type, const std::stop_token& withdrawal = {}) {
    return Call(&FileLocking::LockFile, FileHandle{file, handle}, type, PrelockListGen::Empty, FileLocking::Hint{0},
                withdrawal);
  }
  /// The lock with `siblings` asked in the same call, as the file system
  /// asks a file's siblings.
  bool LockFileWithSiblings(const FileId& file, uint64_t handle, LockType type,
                            const PrelockListGen::FilePrelockList& siblings) {
    const PrelockListGen::Func listed = [siblings](const ActorRef& /*fileSystem*/, const FileId& /*file*/) {
      return siblings;
    };
    return Call(&FileLocking::LockFile, FileHandle{file, handle}, type, listed, FileLocking::Hint{0},
                std::stop_token());
  }
  bool LockRange(const FileId& file, uint64_t handle, uint64_t offset, uint64_t length, LockType type,
                 WaitType wait = WaitType::NonBlocking, std::stop_token withdrawal = {}) {
    return Call(&FileLocking::LockByteRange,
                LockFileParams{FileHandle{file, handle}, offset, length, wait, type, std::move(withdrawal)});
  }
  void UnlockRange(const FileId& file, uint64_t handle, uint64_t offset, uint64_t length) {
    Call(&FileLocking::UnlockByteRange,
         UnlockFileParams{FileHandle{file, handle}, UnlockFileParams::Range{offset, length}});
  }
  void Close(const FileId& file, uint64_t handle) { Call(&FileLocking::ClearLocks, FileHandle{file, handle}); }
  /// Past the 30 s a client lock stays after its last use, then a release
  /// pass.
  void AgeAndPass() {
    clock.time->Advance(std::chrono::milliseconds(30001));
    Call(&FileLockingInternal::ReleaseDecayedClientLocks);
  }
  void Renew() { Call(&FileLocking::RenewLock); }
  /// The client locks the node's table holds, and their levels.
  std::vector<std::pair<ClientLock, LockType>> HeldClientLocks() {
    return Call(&FileLockingInternal::HeldClientLocks);
  }
  /// The longest the node's calls to the hub wait for their answers.
  void CapCallTime(std::chrono::milliseconds timeout) {
    CallExternal(0, proxy_, &TimeoutMonitor::SetMaxTimeout, timeout);
  }
  void Shutdown() { Call(&FileLockingControl::Shutdown); }
  /// The way the node's store reaches the hub: its calls of one procedure
  /// can be held there.
  FileLockingTest::ProxyStage& HubStage() { return *stage_; }
  /// Whether the client still trusts its locks, as its file system reads
  /// it before a write.
  const std::shared_ptr<const FileLockLease>& Lease() const { return lease_; }
  /// How many "LockFiles" calls, of every node, the hub is still serving.
  uint64_t HubLockCallsInFlight() {
    const StageProcResult result = CallExternal(0, proxy_, &SyncStore::InvokeStageProc,
                                                ProcParams(FileLockingProcedures::kGetLockingPerf, Tuple()));
    return DeserializeLockingPerf(ConstTuple(result.value.GetRange())).lockFilesInFlight;
  }
  /// The kelsum's file locks as the hub lists them: node -> types.
  std::vector<FileLockEntry> Listed() { return Call(&FileLocking::ListLocks, ListLocksPolicy{0}).fileLocks; }

  /// Writes the files' parent links to the hub, as a node that created
  /// them would: the hub lists only the locks of linked files.
  void LinkFiles(const std::vector<FileId>& files) {
    const Version time(40, ++pushes_);
    std::vector<BoxedKeyValue> entries;
    for (const FileId& file : files) {
      Tuple link;
      link.Append(TupleElement(FileLockingKeys::NodeKvHelper::kNodeKind))
          .Append(TupleElement(static_cast<const Version&>(file)))
          .Append(TupleElement(FileLockingKeys::NodeKvHelper::kParentLinkKind))
          .Append(TupleElement("parent"));
      BoxedValue value(MakeTuple("link"));
      value.ClearSecondElement();
      value.SetThirdElement(time);
      value.SetFourthElementByte(0);
      const BoxedKey key(BoxedIndex::App, link);
      Tuple inner;
      inner.Append(TupleElement(time));
      inner.Append(TupleElement(key.GetBoxedTuple()));
      entries.emplace_back(BoxedKey(BoxedIndex::SyncTimeIndex, inner), BoxedValue(value.GetBoxedTuple()));
    }
    StageKeyRangeData slice(BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex),
                            std::make_unique<StagePersistentIterator>(
                                std::move(entries), IteratorLimiter::Limits{UINT64_MAX, UINT64_MAX}),
                            Tuple());
    slice.GetIterator()->MoveFirst();
    const ApplyDataResult applied =
        CallExternal(0, proxy_, &SyncStore::ApplyData, &slice, StageStoreTime(Version(), time));
    ASSERT_FALSE(applied.hasConflicts);
  }

  ClientClock clock;
  RecordingFileSystem* fileSystem = nullptr;
  ActorRef client;

 private:
  TestHub::HubClient connection_;
  ActorRef proxy_;
  uint64_t pushes_ = 0;
  std::shared_ptr<const FileLockLease> lease_;
  std::shared_ptr<FileLockingTest::ProxyStage> stage_;
  LockingStore store_;
};

}  // namespace HubLocking

// The file-locking actor of kelsums of formats below 4 ("FileLockingClient"):
// its locks are key ranges held at the hub's key-range locking service in
// the name of this node (whole-file keys for files and parent folders, byte
// keys for ranges), one owner per file handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystem/Locking/V3/FileSystemSync.h"
#include "KeyRangeLocking/FileLockingManager.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

namespace Config {
class Setting;
}

namespace V3 {

/// Its locks live at the service as leases of the node: the client renews
/// them every renewal period for as long as it runs (the first renewal at
/// Initialize), so that they outlive the service's retention only while the
/// node is there. Parent-folder locks are kept after their use and given
/// back once unused for the parent-lock decay time; a clearance pass runs
/// every decay time. Both are delayed calls of the client to itself
/// (RenewLock, ClearDecayedParentLocks), one chain each, from Initialize
/// until Shutdown; called from outside as well, they do their work and the
/// chain goes on as it was.
///
/// Threading: one resumable actor. Every call to the locking service, the
/// configuration manager and the file-system actor suspends the running
/// operation until it is answered, so other operations may run meanwhile.
/// Errors of those calls reach the caller unchanged, except in AwaitSync.
/// A refused lock is the answer false.
class FileLockingClient final : public CallableActor<V3::FileLocking, FileLockingControl, MetaStoreObserver> {
 public:
  /// The priority of the calls to the key-range locking service.
  static constexpr MessagePriority kServicePriority = 5;
  /// The name under which the client reads its collector settings.
  static constexpr char kSettingsObserverName[] = "V3FileLockingClient";
  static constexpr char kSettingsGroup[] = "FileLockingGC";
  /// Seconds a granted range lives at the service without renewal.
  static constexpr uint64_t kRetentionSeconds = 60;
  /// How long a blocking byte-range lock waits for its grant.
  static constexpr int64_t kBlockingWaitSeconds = 150;

  using Clock = std::chrono::steady_clock;
  /// Where the client gets its time and its periods. Real(): the machine's
  /// clocks, Actor::SendDelayed, a renewal every third of the retention and
  /// parent locks given back 30 s after their last use.
  struct Timing {
    TimeSourcePtr time = TimeSource::Real();
    /// Hands a delayed call to the client itself (`self`) to whatever
    /// delivers it after `delayMs`; empty: the actor system's timer.
    std::function<void(int64_t delayMs, const ActorRef& self, std::unique_ptr<Message> call)> sendDelayed;
    std::chrono::milliseconds renewPeriod{kRetentionSeconds * 1000 / 3};
    std::chrono::milliseconds parentLockDecay{30000};
    static Timing Real();
  };

  /// `keyRangeLocking`: the key-range locking proxy; `metaStore`: the
  /// metadata store's actor, kept by the embedded lock manager and told of
  /// the client as an observer (may be null: no observer);
  /// `configManager`: the configuration actor (may be null: no settings).
  FileLockingClient(ActorRef keyRangeLocking, ActorRef metaStore, ActorRef configManager, NodeId node,
                    Timing timing = Timing::Real());
  /// Sends and writes nothing.
  ~FileLockingClient() override;

  // V3::FileLocking
  bool LockByteRange(const LockFileParams& params, const FileId& parentId) override;
  bool LockFile(const FileHandle& handle, KeyRangeLocking::LockType lockType, const FileId& parentId) override;
  /// ConcurrentRead on the folder's whole-file key for the node, kept only
  /// once the folder's metadata was synchronised (AwaitSync, downwards).
  bool LockParentId(const FileId& parentId) override;
  void UnlockByteRange(const UnlockFileParams& params, const FileId& parentId) override;
  void ClearAllLocksForFileHandle(const FileHandle& handle, const FileId& parentId) override;
  /// Renews every lock of the node at the service, waiting for it.
  void RenewLock() override;
  /// Gives back the parent-folder locks unused for the decay time.
  void ClearDecayedParentLocks() override;
  bool LockFileExclPerNode(const FileHandle& handle, const FileId& parentId) override;
  bool HasRemoteLocks(const FileId& file, const FileId& parentId) override;
  FileLocksInfo ListLocks() override;

  // FileLockingControl
  /// Gives up every lock of the node ("UnlockHost") and ends the renewals
  /// and clearances.
  void Shutdown() override;
  /// Keeps the file system (weakly), gives up what the node held before
  /// ("UnlockHost"), sends a renewal without waiting, starts the renewals
  /// and clearances, registers as a metadata observer and reads the
  /// collector settings.
  void Initialize(const ActorRef& fileSystem) override;
  void NotifySync() override {}

  // MetaStoreObserver
  /// Folds other clients' lock records into the embedded manager.
  void OnRemoteUpdates(MetaStoreTransaction transaction) override;

  /// Synchronises a folder before a lock: false (logged) when there is no
  /// file system or its sync fails; `what` names the folder in the log.
  bool AwaitSync(const std::string& what, const FileId& folder, FileSystem::SyncDirection direction);

 private:
  using LockType = KeyRangeLocking::LockType;

  KeyRangeLocking::LockResult AwaitLock(const KeyRangeLocking::LockParams& params);
  void AwaitUnlockNode();
  void AwaitRenew();
  std::shared_ptr<Future<void>> SendRenew(MessagePriority priority);
  void AwaitUnlockRanges(const std::vector<KeyRangeLocking::UnlockRangeParams>& ranges);
  std::vector<KeyRangeLocking::LockRangeParams> AwaitListLockedRanges();
  std::shared_ptr<Future<uint32_t>> SendRegisterObserver();
  std::vector<Config::Setting> AwaitGcSettings();

  bool LockRange(const KeyRangeLocking::LockOwner& owner, LockType type, MutableBuffer start, MutableBuffer end,
                 int64_t waitSeconds);
  ActorRef Self();
  std::shared_ptr<Future<void>> SendDelayedCall(void (V3::FileLocking::*operation)(),
                                                std::chrono::milliseconds delay);
  // One chain of delayed calls: when the call that comes due is this one (no
  // later call is pending), the next is sent.
  struct Chain {
    std::optional<Clock::time_point> due;
  };
  void ContinueChain(Chain& chain, void (V3::FileLocking::*operation)(), std::chrono::milliseconds period);

  Logger logger_{"V3FileLockingClient"};
  Timing timing_;
  ActorRef keyRangeLocking_;
  ActorRef metaStore_;
  ActorRef configManager_;
  NodeId node_;
  ActorRefWeak fileSystem_;
  // The ranges each owner holds, for the releases of a closing handle.
  std::map<uint64_t, std::vector<KeyRangeLocking::UnlockRangeParams>> held_;
  // The parent folders locked for the node, with their last use.
  std::map<FileId, Clock::time_point> parentLocks_;
  Chain renewals_;
  Chain clearances_;
  bool running_ = false;
  std::vector<Config::Setting> gcSettings_;
  std::shared_ptr<Future<uint32_t>> observerRegistration_;
  FileLockingManager manager_;
};

}  // namespace V3

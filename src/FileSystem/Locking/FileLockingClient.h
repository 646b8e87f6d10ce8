// The file-locking actor of kelsums of format 4 and newer ("FileLockingClient"):
// locks whole files and byte ranges for the file-system actor's open handles
// on top of the client locks its node holds in the kelsum's shared lock
// state; renews those once a second and lowers or returns them when the
// node's handles no longer need them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Actors/CallableActor.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Locking/ClientLockKeeper.h"
#include "FileSystem/Locking/FileLocking.h"

class FileLockingClient final : public CallableActor<FileLocking, FileLockingControl, FileLockingInternal> {
 public:
  using Clock = ClientLockState::Clock;

  /// Where the client gets its time and its periods. Real(): the machine's
  /// clocks, AwaitDelay of the actor, renewal every 1000 ms, a release
  /// trigger every 500 ms and a wanted lock handed on 1000 ms after its
  /// grant.
  struct Timing {
    TimeSourcePtr time = TimeSource::Real();
    /// Parks the running call of `actor` for the delay.
    std::function<void(ResumableActor& actor, std::chrono::milliseconds)> awaitDelay;
    std::chrono::milliseconds renewPeriod = ClientLockKeeper::kRenewPeriod;
    std::chrono::milliseconds releasePeriod = ClientLockKeeper::kReleasePeriod;
    /// How long a client lock that another node wants stays with this node
    /// after its grant before it is handed on: a renewal period, so that
    /// nodes taking turns on a file keep it about as long each, whatever the
    /// phase of the renewals that tell them they are waited for (0: at the
    /// first chance).
    std::chrono::milliseconds handOverAfter = ClientLockKeeper::kRenewPeriod;
    /// How long after the last renewal the hub heard the locks are trusted
    /// where the kelsum's "FileLockingGC" settings give no collector's wait.
    std::chrono::milliseconds leaseTrust = ClientLockKeeper::kDefaultLeaseTrust;
    static Timing Real();
  };

  static constexpr std::chrono::milliseconds kDecayTime{30000};
  static constexpr int32_t kHotLockUses = 50;
  static constexpr std::chrono::milliseconds kBlockingRetryDelay{16};
  /// A grant that took this long waited at the hub for another holder.
  static constexpr std::chrono::milliseconds kContendedGrant{250};
  static constexpr int64_t kDefaultIoTimeoutSeconds = 150;

  /// Registers "FetchLockedFiles" on `metaStore` (blocking the creating
  /// thread); a failure fails the construction.
  FileLockingClient(ActorRef metaStore, ActorRef procTarget, NodeId node, Timing timing = Timing::Real());
  ~FileLockingClient() override;

  // FileLocking
  bool LockFile(const FileHandle& handle, KeyRangeLocking::LockType lockType, const PrelockListGen::Func& prelock,
                Hint hint, const std::stop_token& withdrawal) override;
  bool LockFileExclPerNode(const FileHandle& handle) override;
  void ClearLocks(const FileHandle& handle) override;
  bool LockByteRange(const LockFileParams& params) override;
  void UnlockByteRange(const UnlockFileParams& params) override;
  void RenewLock() override;
  bool AcquireClientLockExclusive(const FileId& file, const PrelockListGen::Func& prelock,
                                  const std::stop_token& withdrawal) override;
  void ReleaseClientLockExclusive(const FileId& file) override;
  FileLocksInfo ListLocks(ListLocksPolicy policy) override;
  std::shared_ptr<const FileLockLease> GetLease() override { return keeper_.Lease(); }
  /// The same, for a caller outside the actor: the lease is safe to read on
  /// any thread.
  std::shared_ptr<const FileLockLease> Lease() const { return keeper_.Lease(); }

  // FileLockingControl
  void Shutdown() override;
  void Initialize(const ActorRef& fileSystem) override;
  void NotifySync() override {}

  // FileLockingInternal
  void ReleaseDecayedClientLocks() override;
  void RenewLockAndSchedule() override;
  void ReleaseClientLocksLoop() override;
  void TriggerReleaseClientLocks() override;
  std::vector<std::pair<ClientLock, KeyRangeLocking::LockType>> HeldClientLocks() override;

 protected:
  void OnStart() override;
  /// Wakes the release loop so that it ends with the actor.
  void OnStop() override;

 private:
  using LockType = KeyRangeLocking::LockType;

  struct DecayCandidate {
    ClientLock lock;
    LockType level = LockType::Nil;
    uint32_t useCount = 0;
    /// By lock, then new level, then use count.
    friend bool operator<(const DecayCandidate& a, const DecayCandidate& b) {
      if (a.lock < b.lock) {
        return true;
      }
      if (b.lock < a.lock) {
        return false;
      }
      if (a.level != b.level) {
        return a.level < b.level;
      }
      return a.useCount < b.useCount;
    }
    friend bool operator==(const DecayCandidate&, const DecayCandidate&) = default;
  };

  /// Whether the entry may decay, and to which level.
  std::pair<bool, LockType> CanDecay(const ClientLock& lock, const ClientLockState& entry) const;
  std::vector<DecayCandidate> CollectCandidates() const;
  void ReleaseDecayedClientLocksImpl();
  size_t ReleaseOrDemote(std::vector<DecayCandidate> candidates);
  bool TryLockByteRange(const LockFileParams& params);
  bool LockByteRangeBlocking(const LockFileParams& params);
  bool LockWholeFile(const char* operation, const FileHandle& handle, LockType lockType,
                     const PrelockListGen::Func& prelock, Hint hint, const std::stop_token& withdrawal);
  /// The keeper's EnsureClientLock; a lock the hub grants it meanwhile
  /// takes its hand-over time from the node's other locks still in theirs,
  /// the earliest of them, so that the node's locks go on together.
  bool EnsureClientLock(const ClientLock& lock, LockType level, const PrelockListGen::Func& prelock, Hint hint,
                        const std::shared_ptr<MutexMapGuard>& guard, WaitType wait,
                        const std::stop_token& withdrawal);
  KeyRangeLocking::LockOwner OwnerOf(const FileHandle& handle) const;
  /// LockLostException for a handle whose locks went with a drop.
  void RefuseLostHandle(const FileHandle& handle) const;
  /// "FileSystem"/"IoTimeout", and the collector's wait of the section
  /// "FileLockingGC", which the lease trust follows where it is given.
  void ReadSettings();
  ActorRef Self();

  Logger logger_{"FileLockingClient"};
  Timing timing_;
  ClientLockKeeper keeper_;
  ActorRef procTarget_;
  ActorRefWeak fileSystem_;
  ActorEvent releaseEvent_;
  int64_t ioTimeoutMs_ = kDefaultIoTimeoutSeconds * 1000;
  std::atomic<bool> shuttingDown_{false};
  // Set when the actor stops: the release loop ends without another pass.
  bool stopping_ = false;
  /// The locks granted within the hand-over time, by the time of their
  /// grant (EnsureClientLock).
  std::deque<std::pair<Clock::time_point, ClientLock>> recentGrants_;
  /// The files other nodes waited for, as the renewals' answers named them,
  /// and when last: locks taken in turns.
  std::map<FileId, Clock::time_point> wantedFiles_;
};

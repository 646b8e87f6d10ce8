// The part of the file-locking client that obtains and keeps this node's
// client locks: locks held in the kelsum's shared lock state, taken in
// batches with sibling files through the stored procedure "LockFiles", with
// the locked files' data fetched and their cached contents dropped, and kept
// after use until the release pass lowers or returns them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Locking/FileLockLease.h"
#include "FileSystem/Locking/FileLocking.h"
#include "FileSystem/Locking/FileMutexMap.h"
#include "KeyRangeLocking/AppLocksManager.h"
#include "KeyRangeLocking/ClientLock.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

class ActorEvent;

/// One client lock this node holds.
struct ClientLockState {
  using Clock = std::chrono::steady_clock;

  ClientLockState(KeyRangeLocking::LockType level, bool noLinger, Clock::time_point now);

  /// Counts a use; a lingering lock's decay time starts again.
  void Touch(Clock::time_point now);
  void StopLingering() { lingering = false; }
  /// Another node wants the file, or the lock is hot or broken: no more
  /// lingering.
  void MarkOfInterest();

  KeyRangeLocking::LockType level;
  /// Above 0 forbids decay.
  int32_t pinCount = 0;
  int32_t useCount = 1;
  bool ofInterest = false;
  /// Another node has wanted the file while this node held it, or the hub
  /// made the grant wait for another holder: a lock taken in turns, not one
  /// the node keeps for itself alone.
  bool contended = false;
  /// While set, the file's mutex stays locked for every later operation.
  std::shared_ptr<MutexMapGuard> heldGuard;
  Clock::time_point lingerSince;
  bool lingering = false;
  /// When the hub last granted it: another node that wants it gets it once
  /// it has been this node's for the hand-over time.
  Clock::time_point grantedAt;
};

/// Lives inside the file-locking client's actor and is used only by its
/// calls, which may interleave where they await (the stored procedures, the
/// fetch, the cache invalidation); the per-file mutexes keep operations on
/// one file apart. Takes no locks.
class ClientLockKeeper {
 public:
  using LockType = KeyRangeLocking::LockType;
  using Clock = ClientLockState::Clock;
  using ClientLocks = std::map<ClientLock, ClientLockState>;

  /// How long after the last renewal the hub heard the node's locks are
  /// still its own: the hub's collector takes them back from a node silent
  /// for 30 s, and the margin covers the way there and the clocks' drift.
  static constexpr std::chrono::milliseconds kDefaultLeaseTrust{25000};
  /// The client's rhythm: it renews its locks once a period, and checks its
  /// lease on the release trigger, twice as often.
  static constexpr std::chrono::milliseconds kRenewPeriod{1000};
  static constexpr std::chrono::milliseconds kReleasePeriod{500};
  /// How long the locks are trusted after a renewal when the hub's collector
  /// takes them back after `collectorWait` of silence: five sixths of it, the
  /// default's share of the collector's usual 30 s, and never closer to the
  /// wait than a renewal period and a release period, which is as far as the
  /// node's view of its renewals may lag behind the hub's. So a wait below
  /// the floor of the settings (one stored before the floor, or by another
  /// client) is trusted for no more than the node can honour, and a wait of
  /// those two periods or less for nothing: the node then keeps no lock.
  static std::chrono::milliseconds LeaseTrustFor(std::chrono::seconds collectorWait) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(collectorWait);
    return std::max(std::chrono::milliseconds(0), std::min(wait * 5 / 6, wait - kRenewPeriod - kReleasePeriod));
  }
  /// How long the hub may go on with a "LockFiles" whose caller has given
  /// up on it: 4 s of first retries and 120 s in line, with a margin.
  static constexpr std::chrono::milliseconds kHubLockWait{130000};

  /// `owner` is the client's actor. `metaStore`: this node's metadata store
  /// (procedure registration and "FetchLockedFiles"); `procTarget`: where
  /// the file-locking procedures run (SyncStore::InvokeStageProc); `time`
  /// ages the locks (null: the machine's clocks); `leaseTrust`: how long
  /// the locks are trusted after the last renewal (0: never).
  ClientLockKeeper(ResumableActor* owner, ActorRef metaStore, ActorRef procTarget, NodeId node,
                   TimeSourcePtr time = nullptr, Clock::duration leaseTrust = kDefaultLeaseTrust);

  /// Registers this node's "FetchLockedFiles" on `metaStore`: it runs the
  /// procedure at the hub and answers [u8 conflict flag, [hub result]].
  /// Awaits inside an actor, blocks elsewhere.
  void RegisterFetchProc() const;

  void SetLeaseTrust(Clock::duration leaseTrust);
  /// Until when the node's locks are trusted, for whoever must check it
  /// before acting under them.
  std::shared_ptr<const FileLockLease> Lease() const { return lease_; }
  /// The file-system actor (weakly held), serving FileSystemInternal.
  void SetFileSystem(const ActorRef& fileSystem) { fileSystem_ = fileSystem; }
  /// Called inside the owner's running call as a lock call sends
  /// "LockFiles", before it waits for the answer.
  void OnAskingHub(std::function<void()> asking) { asking_ = std::move(asking); }

  /// Makes sure this node holds a client lock on `lock` of at least `level`,
  /// with the locked data fetched. The caller holds `guard`, the lock's
  /// file mutex. A refusal is false; non-blocking, the hub answers it
  /// without retries. Throws LockingException "Conflicts
  /// detected" when the fetch reports conflicts (the granted locks are kept,
  /// their files blocked), whatever "LockFiles" throws (nothing kept), and
  /// whatever the invalidation of the locked files' cached contents throws
  /// (nothing kept, the grant given back to the hub at once).
  /// Once `withdrawal` is asked to stop, nobody waits for the answer: the
  /// call is false at once, and what the hub grants the abandoned
  /// "LockFiles" after all is given back when its answer comes.
  bool EnsureClientLock(const ClientLock& lock, LockType level, const PrelockListGen::Func& prelock,
                        FileLocking::Hint hint, const std::shared_ptr<MutexMapGuard>& guard, WaitType wait,
                        const std::stop_token& withdrawal = {});

  /// The hub renewed the node's locks on a request sent at `sentAt`.
  void NoteRenewed(Clock::time_point sentAt);
  /// When no renewal has been heard for longer than the lease is trusted,
  /// the hub may have handed the locks to other nodes: the table is
  /// emptied, the handles' application locks go with it (a handle whose
  /// lock was lost never counts as holding it again: LockLostException for
  /// what it asks from then on, until it is closed), the file-system actor
  /// learns which files' open handles lost their locks (and drops what was
  /// written under the locks and not sent), and the hub is to
  /// drop whatever it still holds for the node (SettleWithHub) before
  /// anything is locked anew. With the table empty, a lock call under way
  /// keeps nothing of its grant.
  void DropUntrustedLocks();
  /// Whether the handle's locks were dropped with the node's.
  bool HasLost(uint64_t handle) const { return lostHandles_.contains(handle); }
  /// The handle is closed: its number may serve another handle.
  void ForgetLost(uint64_t handle) { lostHandles_.erase(handle); }
  /// Whether a lock call under way has asked the hub for `lock` and not yet
  /// stored or given back what it got: the hub may hold its grant of a new
  /// level of the lock before the table does.
  bool AskedUnderWay(const ClientLock& lock) const { return asked_.contains(lock); }
  /// Whether a lock call under way has asked the hub for a lock other than
  /// `lock`: the node waits for it, perhaps behind another node's lock.
  bool AsksForOtherThan(const ClientLock& lock) const {
    return std::any_of(asked_.begin(), asked_.end(), [&lock](const ClientLock& asked) { return !(asked == lock); });
  }
  /// Whether a lock call under way asks the hub for another lock of the
  /// same file (another range of it).
  bool AsksForOtherOfFile(const ClientLock& lock) const {
    return std::any_of(asked_.begin(), asked_.end(),
                       [&lock](const ClientLock& asked) { return asked.fileId == lock.fileId && !(asked == lock); });
  }
  /// The release pass gives `lock` back or lowers it at the hub while a
  /// lock call of another lock of the file holds the file's mutex: until
  /// EndRelease, a lock call of the same lock waits before it asks the hub,
  /// so that the hub never takes the release after that call's grant.
  void BeginRelease(const ClientLock& lock);
  void EndRelease(const ClientLock& lock);
  /// What a release or a demotion the hub did not answer asked of it,
  /// {lock, the level the node held}: the hub may still hold it, and is
  /// told again at the next settling.
  void NoteOwed(const std::vector<SerializableClientLock2::Data>& items);
  /// Sends what the node owes the hub: the "UnlockHost" of dropped locks,
  /// and the release of what a failed "LockFiles" may have been granted
  /// once the hub can no longer be granting it. `own`: the files whose
  /// mutexes the caller holds. What is owed of a file another lock call
  /// holds or waits for stays owed: that call may already be granted the
  /// lock the give-back would take from the hub. A failure leaves it owed
  /// and reaches the caller.
  void SettleWithHub(const std::set<FileId>& own = {});
  bool OwesHub() const { return owesHubUnlock_ || !unsettled_.empty(); }
  /// Whether a failed "LockFiles" may still be granted, or may have been
  /// granted already, a lock the node does not know of.
  bool AwaitsLateGrants() const;
  /// `listed`: the files the hub lists the node holding a lock of. What a
  /// failed "LockFiles" asked of such a file, when the table holds no lock
  /// of it, is what the hub granted that call: it is given back at once,
  /// instead of only once the hub can no longer be granting it, which
  /// kept the file from every other node all that time. Given back, it is
  /// settled: later renewals neither look for it nor give it back again.
  /// Of a file several failed calls asked, all stay owed: the listing may
  /// show one call's grant while another is still in line.
  void GiveBackListedGrants(const std::set<FileId>& listed);
  Clock::time_point Now() const { return time_->SteadyNow(); }

  /// Fetches the data of freshly locked files; false when the fetch failed.
  /// LockingException "Conflicts detected" when it reports conflicts.
  bool TryFetchData(const std::vector<FileId>& files) const;
  /// Of the files just granted, those the fetch and the invalidation are
  /// for (FileSystemInternal::FilesTheHubMayHold); all of them when the
  /// file system cannot tell, or when it leaves out the first alone, which
  /// the invalidation refreshes as the directory a name is made in.
  std::vector<FileId> FilesToBringCurrent(const std::vector<FileId>& files) const;

  MutexMap& GetFileMutexes() { return fileMutexes_; }
  ClientLocks& GetClientLocks() { return clientLocks_; }
  const ClientLocks& GetClientLocks() const { return clientLocks_; }
  /// Calls `visit(lock, state)` on each lock the node holds of `file`: its
  /// whole-file lock, then its ranges by start. The table's order keeps a
  /// file's locks together in two runs, so the call costs the file's locks
  /// and the logarithm of the node's, which may be a hundred thousand:
  /// every call that handles one file goes this way, never over the whole
  /// table. `visit` may change the states, not the table.
  template <typename Visit>
  void ForEachLockOf(const FileId& file, Visit&& visit) {
    ForEachLockIn(clientLocks_, file, visit);
  }
  template <typename Visit>
  void ForEachLockOf(const FileId& file, Visit&& visit) const {
    ForEachLockIn(clientLocks_, file, visit);
  }
  bool HoldsAnyLockOf(const FileId& file) const;
  AppLocksManager& GetAppLocks() { return appLocks_; }
  const AppLocksManager& GetAppLocks() const { return appLocks_; }
  NodeId GetNodeId() const { return nodeId_; }

 private:
  template <typename Locks, typename Visit>
  static void ForEachLockIn(Locks& locks, const FileId& file, Visit& visit) {
    if (const auto whole = locks.find(ClientLock{file, std::nullopt}); whole != locks.end()) {
      visit(whole->first, whole->second);
    }
    // Every range of the file sorts at or after its range of no bytes at 0.
    for (auto it = locks.lower_bound(ClientLock{file, ClientLock::Range{0, 0}});
         it != locks.end() && it->first.fileId == file; ++it) {
      visit(it->first, it->second);
    }
  }

  struct Granted {
    ClientLock lock;
    std::shared_ptr<MutexMapGuard> guard;
  };
  /// A lock a failed "LockFiles" asked for: the hub may grant it still.
  struct Unsettled {
    ClientLock lock;
    LockType asked;
    Clock::time_point settleAfter;
  };

  void ReleaseUnsettled(const std::set<FileId>& own);
  /// Owes the hub what a "LockFiles" that failed, or was abandoned, may be
  /// granted, `asked` its main lock first: settled once the hub can no
  /// longer be granting it.
  void NoteUnsettled(const std::vector<ClientLock>& asked, LockType level, Clock::time_point sentAt);
  /// "LockFiles" sent from the owner's running call; nullopt when
  /// `withdrawal` came first (SettleAbandoned then takes the answer).
  std::optional<StageProcResult> AskLockFiles(ProcParams params, const std::stop_token& withdrawal,
                                              const std::vector<ClientLock>& asked, LockType level,
                                              Clock::time_point sentAt);
  /// The answer of an abandoned "LockFiles": what it was granted is given
  /// back at once; a failure leaves it owed as any failed call.
  void SettleAbandoned(FutureMessage& answer, const std::vector<ClientLock>& asked, LockType level,
                       Clock::time_point sentAt);

  /// After the fetch and the invalidation of `granted` (of `lock`'s call, at
  /// `level`): whether the lease is still trusted and no drop came meanwhile
  /// (`drops`: the count when the call was sent). Otherwise nothing of it is
  /// kept, and the hub is owed its give-back at once.
  /// Gives `granted` (asked at `level`) back to the hub exactly, now: what
  /// the table holds of the same locks at a lower level the hub is lowered
  /// back to. A failure leaves it owed, settled later.
  void GiveBackAtOnce(const std::vector<Granted>& granted, LockType level);
  /// Whether the last renewal the hub answered is recent enough for the
  /// locks to be the node's still: the table's own view, ahead of the lease
  /// the file-system actor reads while it has not heard of a drop.
  bool LeaseRunning() const;
  /// The lease trusted up to the last renewal's end, unless a drop is still
  /// on its way to the file-system actor.
  void TrustLease();
  bool KeepsGrantAfterWaits(const std::vector<Granted>& granted, const ClientLock& lock, LockType level,
                            uint64_t drops);
  bool IsCovered(const ClientLock& lock, LockType level) const;
  std::vector<Granted> BuildPrelocks(const ClientLock& lock, LockType level, const PrelockListGen::Func& prelock);
  void StoreGranted(const std::vector<Granted>& granted, const ClientLock& mainLock, LockType level,
                    FileLocking::Hint hint, bool fetchOk);
  int8_t Priority() const;

  Logger logger_{"FileLockingClient"};
  ResumableActor* owner_;
  ActorRef metaStore_;
  ActorRef procTarget_;
  MutexMap fileMutexes_;
  NodeId nodeId_;
  ClientLocks clientLocks_;
  AppLocksManager appLocks_;
  ActorRefWeak fileSystem_;
  TimeSourcePtr time_;
  Clock::duration leaseTrust_;
  /// When the last request the hub renewed the locks on was sent.
  std::optional<Clock::time_point> renewedAt_;
  std::shared_ptr<FileLockLease> lease_;
  /// Drops whose LocksLost the file-system actor has not answered yet: the
  /// lease stays distrusted meanwhile (TrustLease).
  int dropsUnheard_ = 0;
  /// The handles whose locks went with a drop, until they are closed.
  std::set<uint64_t> lostHandles_;
  bool owesHubUnlock_ = false;
  std::vector<Unsettled> unsettled_;
  /// What the lock calls under way have asked the hub for, one entry a call.
  std::multiset<ClientLock> asked_;
  /// What the release pass gives back without the file's mutex, and the
  /// event its hub call's answer sets.
  std::map<ClientLock, std::shared_ptr<ActorEvent>> releasing_;
  /// Counts the drops, so that a lock call that was out meanwhile keeps
  /// nothing of what it was granted.
  uint64_t drops_ = 0;
  std::function<void()> asking_;
};

// The synchronisation stage of a client's metadata store. A cycle pulls the
// hub's changes that this client has not applied yet, in the order of the
// hub's sync time, then pushes this node's changes that the hub has not
// received yet, in the order of their modification time. Two times steer it:
// hubTimeLocal, the hub time up to which the local store holds the hub's
// changes (kept in the store, so that it survives a restart), and
// ourTimeRemote, this node's time up to which the hub holds our changes
// (asked of the hub at every Open).
//
// On the way the stage stamps local commits with the hub time they are based
// on (sTime), keeps the sync-time index of this node's changes, applies key
// ranges fetched into the client, re-stamps changes made while offline once
// the hub has taken them, stamps anew the changes committed before the hub's
// time for this node was known that lie at or below it (a store put back to
// an older copy, a reset; a store that had stamped changes before it opened,
// or whose local state this start reset, notes them in itself, so that a
// restart before the hub is reached keeps them), takes in the changes an
// earlier life of the node pushed after the copy it was put back to,
// resolves pushes the hub rejected with conflicts, and reports stale
// metadata when the hub has dropped history this client still needed.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreStageParams.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStoreSynchronizer/ClientConflictDetector.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"
#include "MetaStore/MetaStoreSynchronizer/StaleMetadataDetector.h"
#include "MetaStore/MetaStoreSynchronizer/SyncProgressTracker.h"

class ActorEvent;
class MetaStoreCacheInternal;
class MetaStoreVersion;
class Settings;

/// The HubTimeClient record (index 41): inner key the one-byte 41, value
/// the hub time as element 0.
BoxedKey MakeHubTimeClientKey();

/// The record that notes an App key this node committed before it knew the
/// hub's time for it (index 41): inner key the one-byte 1 and the App key's
/// boxed tuple, value the one-byte 1. A store without such records has no
/// note, and readers of the HubTimeClient record never meet them.
BoxedKey MakeCommitBeforeHubKey(const ConstBoxedKey& appKey);

/// Every record of MakeCommitBeforeHubKey, whole.
BoxedRange MakeCommitsBeforeHubRange();

/// The put-back record (index 41): inner key the one-byte 2, value this
/// node's time the store had stamped up to, the hub's time for the node and
/// the hub's time when the store first learned the latter.
BoxedKey MakePutBackKey();

/// The sync-time index range of the times from `from` to `to`, both whole:
/// (43, [from, __min__]) to (43, [to, __max__]).
BoxedRange MakeSyncTimeRange(const Version& from, const Version& to);

/// The client's sync-time index: for an App value whose mTime names `node`,
/// the entry (43, [mTime, the App key's boxed tuple]) whose value boxes the
/// App value's whole boxed tuple (so Unbox gives it back, as the readers of
/// the index expect); nothing for any other record.
StageIndexBuilder CreateClientSyncTimeIndexBuilder(NodeId node);

/// Life cycle: the store's builder makes it; ConnectStages finds the
/// modification-time stage and the cache stage (either may be missing) and
/// makes the stale detector and the conflict detector; Open loads
/// hubTimeLocal (from the store; else from the hub, or without one from the
/// setting "DefaultHubTimeRemote", and stores it), asks the hub for
/// ourTimeRemote and checks for stale metadata; then cycles; Close. A hub
/// that cannot be reached at Open (TransportException, TimeoutException) is
/// logged and the stage opens as without one; so does a stage given no
/// connection. The first cycle with a connection then asks the hub for
/// ourTimeRemote before it pulls or pushes, and pulls from the hub time the
/// store has. A store opened without the hub and without a stored hub time
/// starts from "DefaultHubTimeRemote" (the zero Version by default); until a
/// pull gives it a hub time, what it holds of the hub it fetched whole. A
/// store new at this Open notes the hub time of the oldest of that, and its
/// first pull starts there: the changes made after what it fetched
/// meanwhile come in, and the history before, which it does not hold, is
/// not read again (a link of a kelsum that saw a million files made and
/// deleted read every one). One that fetched nothing starts at the hub's
/// time of the cycle's first answer (what it wrote while the hub was away
/// meets the hub's changes of the same keys at the push). A store of an
/// earlier Open, which may hold what that Open fetched, and a store without
/// a cache stage, which keeps every record, pull the whole history. Such a store
/// reports no stale metadata until a pull has found none (its cached data is
/// still marked stale), and takes the hub's current time when its first pull
/// finds nothing.
///
/// Hub traffic: through the AwaitableSyncStoreAdapter handed in by
/// SetSyncStore (null: no connection, a cycle only tells the external
/// listener). Its Await calls suspend the running call of the metadata-store
/// actor, which may meanwhile serve other calls of this stage: the cycle
/// reads the stop request after every await.
///
/// Failures: errors of the hub and of the local store leave Synchronize
/// after the end-of-cycle actions ran (stop request cleared, progress
/// completed unless a stop was asked for); times stay where the last
/// accepted batch left them. A push the hub rejects with
/// ConflictExtendedException is resolved locally and sent again; when the
/// local resolution leaves the rejected change in place (a resolution that
/// failed is reported through the unresolvable-conflict handler) the push
/// phase ends, and the next cycle tries again. A conflict that no strategy
/// settles is refused, and the hub's change then replaces ours of its keys. An
/// observer that leaves the notifier's wait for deliveries to run out of time
/// ends the cycle's pull; the cycle still pushes and then fails with the
/// wait's TimeoutException. Stale
/// metadata is reported through the stale-metadata handler, whose exception
/// leaves the running call.
///
/// Threading: the metadata-store actor's turn only; no locks.
class ClientSynchronizer final : public MetaStoreSynchronizer,
                                 public MetaStoreSynchronizerTime,
                                 public ClientSynchronizerControl,
                                 public SyncStoreClient,
                                 public MetaStoreDirtyData,
                                 public StaleMetaListenerClient,
                                 public MetaStoreStaleMetaListener,
                                 public MetaStoreGCControl,
                                 public MetaStoreGCFilterControl {
 public:
  /// The limits of a fetch until the batch settings change them.
  static constexpr uint64_t kInitialMaxSize = 100 * 1024 * 1024;
  static constexpr uint64_t kInitialMaxKeys = UINT64_MAX;
  static constexpr int64_t kRemoteSyncPauseMilliseconds = 100;

  /// `localStore` is the whole local store entered at its top (not owned,
  /// must outlive the stage); `settings` is accepted and not kept (the
  /// stage reads the store's settings through its links).
  ClientSynchronizer(const Logger& parent, NodeId nodeId, SyncStore* localStore,
                     const std::shared_ptr<Settings>& settings, const ClientSynchronizerParams& options);
  ~ClientSynchronizer() override;

  void ConnectStages() override;
  void Open() override;

  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override;
  FetchResult FetchData(const FetchQuery& query) override;
  /// Checks the peer's time (CheckRemoteTime) before the base applies.
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override;

  /// ourTimeRemote, or the newer time up to which a push found nothing to
  /// send (commits that only keep the hub's records, a drop of copies of
  /// entries another node deleted), and hubTimeLocal.
  Version GetSyncTime() const override {
    return times_.ourTimeRemote < nothingUnsentUpTo_ ? nothingUnsentUpTo_ : times_.ourTimeRemote;
  }
  Version GetHubTime() const override { return times_.hubTimeLocal; }
  /// A store opened without the hub that has reached it since asks it for
  /// ourTimeRemote first, as a cycle's start does (CatchUpWithHub): until
  /// then every change of this node's counts as unsent, and a change a
  /// former run sent would be taken for one it never sent.
  bool HoldsUnsentChanges(const std::vector<TupleRange>& ranges) override;
  bool KnowsSyncTime() const override { return ourTimeRemoteKnown_; }
  void AwaitPushesOut() override;

  /// One cycle: pull, push, then a GC request to the running actor.
  void Synchronize() override;
  void Push() override;
  /// The running cycle stops at its next check; between cycles the next
  /// cycle pulls and pushes nothing.
  void StopSynchronization() override { stopRequested_ = true; }
  /// {0, the pull phase's progress in percent}.
  SynchronizerControl::SyncStatus GetSyncStatus() const override;

  /// Also passed on to the next stage below that takes it.
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override;

  /// True for a value whose mTime is this node's and later than
  /// ourTimeRemote: a local change the hub has not received.
  bool IsDirty(const ConstBoxedValue& storedValue) const override;
  /// Whether the local modification time differs from ourTimeRemote.
  bool HasDirtyData() const override;
  Version GetHubTimeLocal() const override { return times_.hubTimeLocal; }

  /// A second listener while one is set: InvalidArgumentException
  /// "External StaleMetaListener already set"; null detaches.
  void SetExternalMetaListener(MetaStoreStaleNotifications* listener) override;
  /// Tells the external listener, then the next listening stage below.
  void OnStaleMetadata() override;

  /// Collects the index up to ourTimeRemote (the argument is not used);
  /// true.
  bool PerformGC(uint64_t limit) override;
  MetaStoreGCPerf GetGCPerf() const override;
  /// The version stage above hands its collectable-record filter here, so
  /// that this node's deletion records go once the hub holds them.
  void RegisterGCFilter(const MetaStoreGCFilter& filter) override;

  /// "SynchronizerBatchSize" and "SynchronizerBatchKeys" by bare name, then
  /// the next observer below.
  void Reconfigure(const Config::SettingList& settings) override;

  /// While set, new App keys are stamped with the zero Version (offline
  /// data) instead of hubTimeLocal. The cache stage's offline switch.
  void SetOfflineMode(bool offline) noexcept { offlineMode_ = offline; }
  bool IsOfflineMode() const noexcept { return offlineMode_; }
  uint64_t GetMaxKeys() const noexcept { return maxKeys_; }
  uint64_t GetMaxSize() const noexcept { return maxSize_; }

  /// Whether some value of the fetched data has the zero Version as sTime;
  /// the iterator is left on its first entry.
  static bool HasOfflineData(FetchResult& result);

 protected:
  UpdateKeyComparison DetectConflict(const MetaStoreUpdate& update, Version* remoteTime) const override;
  ApplyDataResult ApplyDataUpdates(StageKeyRangeData* data) override;
  StageIndexBuilder CreateSyncTimeIndexBuilder() override;
  bool AcceptKey(const ConstBoxedKey& key, const FetchQuery& query) override;
  /// The base's handling; its failure becomes a report and false.
  bool HandleConflicts(std::vector<ConflictedKeyPair> conflicts, MetaStoreUpdates* theirs) override;
  /// A change the hub already holds stands: refusing it would leave this
  /// node without it, and push our changes against it again and again.
  bool GivesWayToRefusedConflicts() const override { return true; }
  /// Notes the keys while a push's refusal is resolved.
  void GaveWayTo(const MetaStoreUpdates& theirs) override;
  /// Not for a time above what the store had stamped up to at Open and at
  /// most ourTimeRemote as the hub first told it: an earlier life of the
  /// node made it after the copy the store was put back to (or before a
  /// reset), and only the hub has it.
  bool HoldsOwnChange(const Version& mTime) const override;
  void ReportUnresolvableConflict(const std::string& text) override;
  /// Stores the hub time, then takes it.
  void SetRemoteTime(const Version& time) override;
  /// hubTimeLocal for the hub's node id; AssertionFailedException "Invalid
  /// nodeId, should be HubNodeId." for any other.
  Version GetRemoteTime(NodeId node) const override;
  /// The local modification time; counter 0 of this node without a stage
  /// that keeps one.
  Version GetOurTime() override;

 private:
  struct PushBatch;

  // The cycle.
  void SynchronizeLocal();
  bool UpdateLocal(std::optional<Version>& hubLimit);
  void SynchronizeRemote();
  PushBatch FetchLocalUpdates(const Version& ourLimit);
  bool UpdateRemote(const Version& ourLimit);
  /// Whether one of the keys still holds the unpushed change of this push
  /// range (its mTime not beyond `ourLimit`).
  bool IsStillPending(const std::vector<BoxedKey>& keys, const Version& ourLimit);
  void RequestGC();
  /// Parks until the updates applied so far have all been sent to their
  /// observers; false when the wait failed. A wait that ran out of time
  /// (an observer that does not answer) is kept: the cycle pulls no more,
  /// pushes, and then fails with it.
  bool AwaitUpdatesDelivered();
  bool AwaitOutstandingFetches();
  void TraceFetchResult(const char* name, FetchResult& result);

  // Hub time, sync time and stale metadata.
  /// What Open reads of the times, and the check for stale metadata.
  void StartTimes();
  void StartTimesWithoutHub(const std::string& reason);
  /// At a cycle's start, and before HoldsUnsentChanges answers:
  /// ourTimeRemote unless read since Open, then the commits made before it
  /// was known stamped anew above it.
  void CatchUpWithHub();
  /// After a pull that found nothing: the hub's current time for a store
  /// that has no hub time yet.
  void TakeHubTimeOfEmptyPull(const Version& hubCurrent);
  /// Where the next pull starts: hubTimeLocal, or for a store without one
  /// the time it holds the hub's data since (the zero Version when that is
  /// not known).
  Version PullStart() const;
  /// A store new at this Open and still without a hub time takes in data of
  /// the hub as of `time`.
  void NoteHeldSince(const Version& time);
  void RetrieveHubTimeLocal();
  /// ownTimeAtOpen_ from the version stage's record below, or from the
  /// put-back record when the store keeps one.
  void LoadOwnTimeAtOpen();
  /// Once ourTimeRemote is known: a store behind it keeps the times its
  /// pulls take its own changes in from (the put-back record), until it has
  /// pulled up to the hub's time of then, so that a restart meanwhile,
  /// which counts on from the hub's time, still takes them in.
  void NotePutBack(const Version& hubCurrent);
  void ForgetPutBackOnceCaughtUp();
  /// Asks the hub; an answer that comes after another call has learnt
  /// ourTimeRemote meanwhile is dropped, as that call may have pushed since.
  StageStoreTime RetrieveOurTimeRemote();
  std::optional<Version> ReadHubTimeLocal();
  void StoreHubTimeLocal(const Version& time, MetaStoreUpdater& committer);
  Version GetHubTimeRemote();
  void CheckRemoteTime(const StageStoreTime& time);
  bool IsStaleMetadataErrorDisabled() const;
  void ReportStaleMetadata(const std::string& message);

  // Local data.
  void StampSyncTimes(MetaStoreUpdates& updates) const;
  /// While ourTimeRemote is not known: commits `updates` below together
  /// with the notes of the App keys a local commit stamped for this node,
  /// and with the removal of the notes of those a set of another origin
  /// replaced with the hub's value; keysCommittedBeforeHub_ follows once
  /// the commit went in.
  void CommitNotingCommitsBeforeHub(const std::vector<MetaStoreUpdates*>& updates);
  /// keysCommittedBeforeHub_ as the store's notes hold it.
  void LoadCommitsBeforeHub();
  /// Takes out of the store the notes of `keys`.
  void ForgetCommitsBeforeHub(const std::set<BoxedKey>& keys);
  /// Commits anew, through the pipeline and one original commit at a time,
  /// what this node committed before it knew ourTimeRemote (in this life
  /// of the store or an earlier one) and still holds at or below `hubTime`:
  /// the version stage, raised to that time, stamps it above, where the
  /// push sends it.
  void RestampCommitsBeforeHub(const Version& hubTime);
  bool StampOfflineData(FetchResult& batch);
  void ApplyConflictResolution(std::vector<BoxedKeyValue> conflicts);
  /// Takes out of the store, without pushing anything, the values of `keys`
  /// that the hub refused and that the resolution left in place: those
  /// that still have no hub time, and those the hub's values were to
  /// replace (a refused conflict gave way to them). The hub's values could
  /// not land (a range the store never fetches), and the hub would refuse
  /// ours again at every push.
  void DropRefusedValues(const std::vector<BoxedKey>& keys);
  void NotifyRangeUpdates(const MetaStoreUpdates& updates);

  SyncStore* localStore_;
  AwaitableSyncStoreAdapter* hubStore_ = nullptr;
  MetaStoreCacheInternal* cacheStage_ = nullptr;
  MetaStoreModTime* modTimeStage_ = nullptr;
  MetaStoreVersion* versionStage_ = nullptr;
  ClientSyncTimes times_;
  // Every local commit up to it is at the hub or left nothing to send; in
  // memory only, since the hub's own record of this node's time
  // (ourTimeRemote) is what conflicts are read against.
  Version nothingUnsentUpTo_;
  uint64_t maxSize_ = kInitialMaxSize;
  uint64_t maxKeys_ = kInitialMaxKeys;
  bool stopRequested_ = false;
  /// This cycle's delivery wait that ran out of time.
  std::exception_ptr undelivered_;
  /// Whether ourTimeRemote came from the hub since the last Open.
  bool ourTimeRemoteKnown_ = false;
  /// This node's time as the store had reserved it at Open: every change
  /// the store stamped itself lies at or below it.
  Version ownTimeAtOpen_;
  /// ourTimeRemote as the hub first told it since Open, before this
  /// store's own pushes moved it on.
  Version ourTimeRemoteAtOpen_;
  /// Whether the store keeps the put-back record, and the hub's time up to
  /// which it must pull before it forgets it.
  bool putBackNoted_ = false;
  Version putBackUntil_;
  /// Whether the store had no hub time record at all at Open (it held
  /// nothing of the hub), and, while it has no hub time, the hub time of the
  /// oldest data it took in since.
  bool newAtOpen_ = false;
  std::optional<Version> heldSince_;
  /// The App keys whose stored value this node committed while
  /// ourTimeRemote was not known; a store that had stamped changes before
  /// this Open, or whose local state this start reset, keeps them as notes
  /// too, so that a restart before the hub is reached keeps them.
  std::set<BoxedKey> keysCommittedBeforeHub_;
  MetaStoreStaleNotifications* externalListener_ = nullptr;
  std::unique_ptr<StaleMetadataDetector> staleDetector_;
  std::unique_ptr<ClientConflictDetector> conflictDetector_;
  SyncProgressTracker progress_;
  /// Whether this start reset the node's local state: the store, which
  /// alone cannot tell itself from a new one, notes its commits before the
  /// hub in itself although it had stamped nothing before this Open.
  bool localStateReset_;
  bool offlineMode_ = false;
  /// While a push's refusal is resolved: the keys of the transactions a
  /// refused conflict gave way to.
  std::optional<std::set<BoxedKey>> gaveWay_;
  /// The pushes sent and not yet taken in (UpdateRemote), and the event of
  /// the last of them ending, made by the first push on the owner's turn.
  uint64_t pushesOut_ = 0;
  std::unique_ptr<ActorEvent> pushesEnded_;
  bool syncStaleMetadata_;
  std::function<void(const std::string&)> staleMetadataErrorHandler_;
  std::function<void(const std::string&)> unresolvableConflictHandler_;
};

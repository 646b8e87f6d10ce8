// The local metadata key store of a V3 kelsum mounted to show snapshots: one
// actor in front of the versioned key store and the snapshot manager, serving
// the interfaces of both and the key-store atomic counters. Most calls pass
// unchanged to the object below that implements them; the store decides only
// where snapshots change a call's meaning:
//   - a read at a snapshot (snapshotId not kNoSnapshotId) is answered from
//     the stored snapshot keys, copied into a batch bounded by the query's
//     limits;
//   - clearing a local range that touches snapshotted keys is refused;
//   - remote changes of the snapshot records reach the manager;
//   - start and stop run the counter, the versioned store and the manager in
//     a fixed order, and the manager follows the "FsMigration" settings.
//
// Threads: one actor; its operations run one at a time. Backup and the
// configuration registration suspend and let further calls in meanwhile
// (the versioned store's backup runs on a worker of the actor system while
// the actor goes on serving reads and writes). The counter, the manager and
// the versioned store are called directly, only from this actor's calls, and
// hold no locks.
//
// While profiling is on, GetIterator and GetInnerIterator are timed under
// their qualified names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Common/Kelsum/AtomicCounterBase.h"
#include "ConfigManager/Configurable.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStoreInterfaces.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedStoreActor.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/SnapshotManager.h"

namespace V3 {

class KeyStoreAtomicCounter;
class SnapshotManager;

/// True for the keys k with begin <= k <= end under case-sensitive tuple
/// order; owns copies of the bounds.
std::function<bool(const ConstTuple&)> MakeNotificationFilter(const TupleRange& range);

class SnapshotKeyStore
    : public VersionedStoreActor<AtomicCounterBase, TupleKeyStore, KeyStoreUpdater, KeyStoreControl, MetaStoreBackup,
                                 MetaStoreObservable, ConflictResolvable, SnapshotControl, SnapshotManagerBase,
                                 SnapshotCleanup, MetaStoreObserver, SnapshotObservable, Config::ConfigObserver>,
      public SnapshotKeyStoreInternal {
 public:
  /// Takes the store and the manager (neither null); `atomicCounter` may be
  /// null, and then every counter operation throws InvalidStateException "No
  /// atomic counter". `isSnapshotKey` is true for a user key that snapshots
  /// cover. Does no I/O: everything that touches the store happens at start.
  SnapshotKeyStore(std::unique_ptr<VersionedKeyStore> store, std::unique_ptr<SnapshotManager> manager,
                   std::unique_ptr<KeyStoreAtomicCounter> atomicCounter,
                   std::function<bool(const ConstTuple&)> isSnapshotKey);
  ~SnapshotKeyStore() override;

  // AtomicCounterBase.
  int64_t Exchange(const std::string& name, int64_t value) override;
  int64_t Increment(const std::string& name, int64_t delta) override;
  int64_t ClampToMin(const std::string& name, int64_t lowerBound) override;
  void SetNodeIdReservedCount(int64_t count) override;

  // The versioned store's interfaces pass to the store (VersionedStoreActor)
  // but for these.

  /// Live reads pass to the versioned store. A snapshot read returns a copy
  /// of at most maxKeys entries whose key and value bytes stay within
  /// maxSize; HasMore tells that the snapshot holds further entries in
  /// range. An unknown snapshot throws SnapshotDoesNotExistException.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  /// Passed on only while the store is open; otherwise the flush loop ends.
  void PeriodicFlush() override;
  /// Refused with NotImplementedException "ClearLocalRange for snapshotted
  /// keys is not implemented" when the begin or the end key is snapshotted.
  void ClearLocalRange(const KeyRangeQuery& range) override;
  /// `peer` is the configuration manager: registers this actor for
  /// "FsMigration" and hands the settings in force to the manager. Not
  /// passed on.
  void SetControlPeer(ActorRef peer) override;

  // SnapshotControl.
  void CheckSnapshots() override;
  /// Every stored record of every snapshot the manager lists, in range.
  std::unique_ptr<KeyStoreIterator> GetSnapshotIterator(const KeyRange& range) override;

  // SnapshotManagerBase, passed to the manager.
  SnapshotList CreateSnapshot(const std::string& label) override;
  SnapshotList CreateScheduledSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  SnapshotStats GetSnapshotStats() const override;
  // SnapshotCleanup.
  void RemoveStaleSnapshots() override;

  /// Remote changes of the snapshot records, handed to the manager in order
  /// while the store is registered as their observer.
  void OnRemoteUpdates(MetaStoreTransaction transaction) override;

  // SnapshotObservable, passed to the manager.
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<SnapshotObservable::Handler> handler) override;
  void DeregisterSnapshotHandler(std::shared_ptr<SnapshotObservable::Handler> handler) override;

  void OnConfigChanged(const Config::SettingList& settings) override;

  // SnapshotKeyStoreInternal: called directly by the snapshot iterator,
  // never by message.
  VersionVector GetSnapshotVersion(uint32_t snapshotId) override;
  std::vector<uint32_t> GetSnapshotChain(uint32_t snapshotId) override;
  /// The stored keys of the byte-level range as stored.
  std::unique_ptr<KeyStoreIterator> GetInnerIterator(const KeyRange& range) const override;

 protected:
  /// In order: the counters, the versioned store, the manager; then the
  /// cleanup call to itself (run from the mailbox) and the registration as
  /// observer of the snapshot records. A failure leaves the store closed.
  /// A second start does nothing.
  void OnStart() override;
  /// When open: ends the observer registration, closes the manager, stops
  /// the versioned store with a final flush. Then the actor's own stop.
  void OnStop() override;

 private:
  AtomicCounterBase& Counter() const;

  // Set in the constructor, never replaced; touched only in the actor's
  // turn. The predicate is declared last so that it goes first; the
  // versioned store, held by the base, goes last.
  std::unique_ptr<SnapshotManager> manager_;
  std::unique_ptr<KeyStoreAtomicCounter> atomicCounter_;
  std::function<bool(const ConstTuple&)> isSnapshotKey_;
  uint32_t observerId_ = 0;
  bool opened_ = false;
};

}  // namespace V3

// The actor "GlobalKeystore": the one owner of the client's versioned key
// store, which serves it to other actors as six interfaces. It adds no state
// or policy of its own: every operation runs on the store in the actor's
// turn with the same arguments and result. It decides the store's life
// cycle (started with the actor, stopped with a final flush) and runs
// backups on the actor system's worker pool while it goes on serving calls.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"

namespace V3 {

class VersionedKeyStore;

class KeyStoreActor : public CallableActor<TupleKeyStore, KeyStoreUpdater, KeyStoreControl, MetaStoreBackup,
                                           MetaStoreObservable, ConflictResolvable> {
 public:
  /// Takes the store over; it is started in OnStart.
  explicit KeyStoreActor(std::unique_ptr<VersionedKeyStore>&& store);
  ~KeyStoreActor() override;

  // TupleKeyStore.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

  /// Runs the store's backup on the worker pool and awaits it; other calls
  /// are served meanwhile. The worker's exception fails the call.
  void Backup(const boost::filesystem::path& target) override;

  // KeyStoreUpdater.
  VersionVector GetSyncTime() override;
  std::unique_ptr<RawKeyStoreIterator> FetchUpdates(VersionVector& start, VersionVector& end, uint64_t maxFetchSize,
                                                    VersionVector& gcTime,
                                                    const FetchUpdatesOptions& options) override;
  uint64_t ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                        const VersionVector& endTime) override;
  std::unique_ptr<RawKeyStoreIterator> FetchRanges(const std::vector<TupleRange>& ranges, VersionVector& syncTime,
                                                   const FetchRangesOptions& options) override;
  void ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) override;

  // KeyStoreControl.
  void PeriodicFlush() override;
  void ScheduleGCIteration(uint64_t delayMs, uint64_t argument) override;
  void PerformGCIteration(uint64_t argument) override;
  void UpdateGCSettings(Settings* settings) override;
  Version ApplyFullSyncUpdates(RawKeyStoreIterator& theirs, const VersionVector& updateTime, const Version& progress,
                               const VersionVector& limit, FullSyncStats* stats) override;
  void SetNodeSyncPoint(const VersionVector& point) override;
  VersionVector GetNodeSyncPoint() const override;
  Version GetKeyVersion(const ConstTuple& key) const override;
  KeyStoreStats GetKeyStoreStats() override;
  VersionedKeyStoreStats GetVersionedKeyStoreStats() override;
  std::pair<MutableBuffer, MutableBuffer> GetLastInRange(uint8_t kind, const TupleRange& range) const override;
  void AddLocalUpdateHandler(const KeyUpdateHandler& handler) override;
  void AddRemoteUpdateHandler(const KeyUpdateHandler& handler) override;
  void ClearLocalRange(const KeyRangeQuery& range) override;
  void SetControlPeer(ActorRef peer) override;

  // MetaStoreObservable.
  uint32_t RegisterObserver(const MetaStoreObservable::KeyFilter& filter, ActorRef observer, Scope scope) override;
  void DeregisterObserver(uint32_t id) override;
  // ConflictResolvable.
  uint32_t RegisterResolutionStrategy(const ConflictResolvable::KeyFilter& filter, ActorRef strategy) override;
  void DeregisterResolutionStrategy(uint32_t id) override;

 protected:
  void OnStart() override;
  /// Stops the store with a final flush, then the actor.
  void OnStop() override;

 private:
  // Set in the constructor, never replaced; touched only in the actor's turn.
  std::unique_ptr<VersionedKeyStore> store_;
};

}  // namespace V3

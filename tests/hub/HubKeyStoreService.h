// The hub's key store for tests, its "KeyStoreService" on key stack 1 (on
// the newer key stacks the hub alone reaches it). One versioned store of
// node 0 with the hub's metadata collector per kelsum, owned by this service
// actor and run in its turns, answering the six key-store request types. It
// also keeps the snapshots of the V3 format, as records in that store.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "HubEpochCheck.h"
#include "KeyStore/Common/SnapshotValidator.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "Service/ServiceBase/ServiceBase.h"

namespace V3 {
class VersionedKeyStore;
}

namespace TestHub {

/// What the hub itself writes into the key store before any client comes.
class KeyStoreSeed {
 public:
  virtual ~KeyStoreSeed() = default;
  /// Writes `value` under `key` as the hub's own record, flushed, unless
  /// the store holds the key already (a restarted hub keeps what it wrote).
  virtual void PutUnlessPresent(const Tuple& key, const Tuple& value) = 0;
};

/// The V3 format's snapshots of one kelsum.
struct KeyStoreSnapshotOptions {
  bool enabled = true;
  /// The snapshot that cannot be deleted; 0: none.
  uint32_t protectedSnapshotId = 0;
};

/// The store is started with the actor and stopped (flushed) with it. The
/// store's own schedule (periodic flush, collector iterations) comes back as
/// KeyStoreControl calls, which is why the service serves that interface;
/// clients only send requests. An update batch that carries an epoch is
/// checked by `epochs` first, as the metadata store checks a change: a
/// refusal is answered EPOCH_ERROR and applies nothing. Stored procedures:
/// "GetVersion" answers the version pair of a hub of key stack 1
/// (ServerVersionInfo with the unknown executable version); any other
/// procedure is INVALID_ARGUMENT. Times and tuples in a request are outside
/// input: one that does not decode fails its request.
///
/// SnapshotManagerBase serves the V3 format's snapshots to the hub's
/// "SnapshotService": each snapshot is one record (5, 1, id) of the store,
/// which clients receive with the other keys; the id of the next one is the
/// record (5, 2, "nextId") beside them (1 when absent). A new one is ACTIVE, its
/// label trimmed and checked as the metadata store checks it, its version
/// the store's sync time, its creation time the system clock's in
/// nanoseconds; a deletion removes the record. Every change is flushed
/// before the answer; each answer is the list of records in id order. The
/// store keeps no copies of values for snapshots: a snapshot's physical keys
/// are not written here.
class KeyStoreService : public ServiceBase<CallableActor<V3::KeyStoreControl, SnapshotManagerBase, KeyStoreSeed>> {
 public:
  KeyStoreService(KeyStackVersion keyStackVersion, std::unique_ptr<V3::VersionedKeyStore>&& store,
                  KeyStoreSnapshotOptions snapshots = {}, ChangeEpochCheck epochs = {});
  ~KeyStoreService() override;

  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

  // KeyStoreControl, for the store's own schedule.
  void PeriodicFlush() override;
  void ScheduleGCIteration(uint64_t delayMs, uint64_t argument) override;
  void PerformGCIteration(uint64_t argument) override;
  void UpdateGCSettings(Settings* settings) override;
  Version ApplyFullSyncUpdates(V3::RawKeyStoreIterator& theirs, const VersionVector& updateTime,
                               const Version& progress, const VersionVector& limit,
                               V3::FullSyncStats* stats) override;
  void SetNodeSyncPoint(const VersionVector& point) override;
  VersionVector GetNodeSyncPoint() const override;
  Version GetKeyVersion(const ConstTuple& key) const override;
  KeyStoreStats GetKeyStoreStats() override;
  V3::VersionedKeyStoreStats GetVersionedKeyStoreStats() override;
  std::pair<MutableBuffer, MutableBuffer> GetLastInRange(uint8_t kind, const TupleRange& range) const override;
  void AddLocalUpdateHandler(const V3::KeyUpdateHandler& handler) override;
  void AddRemoteUpdateHandler(const V3::KeyUpdateHandler& handler) override;
  void ClearLocalRange(const KeyRangeQuery& range) override;
  void SetControlPeer(ActorRef peer) override;

  // SnapshotManagerBase, for the V3 format.
  SnapshotList CreateSnapshot(const std::string& label) override;
  SnapshotList CreateScheduledSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  SnapshotStats GetSnapshotStats() const override;

  // KeyStoreSeed.
  void PutUnlessPresent(const Tuple& key, const Tuple& value) override;

 protected:
  void OnStart() override;
  void OnStop() override;

 private:
  /// The snapshot records, in id order.
  SnapshotList ReadSnapshots() const;

  // Set in the constructor; touched only in the actor's turns.
  std::unique_ptr<V3::VersionedKeyStore> store_;
  SnapshotValidator snapshotValidator_;
  ChangeEpochCheck epochs_;
};

}  // namespace TestHub

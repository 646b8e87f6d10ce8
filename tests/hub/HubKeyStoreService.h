// "KeyStoreService": the hub's key store for tests. One versioned store of
// node 0 with the hub's metadata collector per kelsum, owned by this service
// actor and run in its turns, answering the six key-store request types.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "Service/ServiceBase/ServiceBase.h"

namespace V3 {
class VersionedKeyStore;
}

namespace TestHub {

/// The store is started with the actor and stopped (flushed) with it. The
/// store's own schedule (periodic flush, collector iterations) comes back as
/// KeyStoreControl calls, which is why the service serves that interface;
/// clients only send requests. Stored procedures: "GetVersion" answers the
/// tuple (3); any other procedure is INVALID_ARGUMENT. Times and tuples in a
/// request are outside input: one that does not decode fails its request.
class KeyStoreService : public ServiceBase<V3::KeyStoreControl> {
 public:
  KeyStoreService(KeyStackVersion keyStackVersion, std::unique_ptr<V3::VersionedKeyStore>&& store);
  ~KeyStoreService() override;

  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

  // KeyStoreControl, for the store's own schedule.
  void PeriodicFlush() override;
  void ScheduleGCIteration(uint64_t delayMs, uint64_t argument) override;
  void PerformGCIteration(uint64_t argument) override;
  void UpdateGCSettings(Settings* settings) override;
  Version ApplyFullSyncUpdates(V3::RawKeyStoreIterator& theirs, const VersionVector& updateTime,
                               const Version& progress, const VersionVector& limit, V3::FullSyncStats* stats) override;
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

 protected:
  void OnStart() override;
  void OnStop() override;

 private:
  // Set in the constructor; touched only in the actor's turns.
  std::unique_ptr<V3::VersionedKeyStore> store_;
};

}  // namespace TestHub

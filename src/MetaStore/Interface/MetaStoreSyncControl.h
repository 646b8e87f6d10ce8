// The synchronisation state of a metadata store as its owner reads and
// steers it: modification and synchronisation times, synchronisation
// passes, garbage collection, and the hub's fetch size.
#pragma once

#include <cstdint>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Interface/SynchronizerControl.h"

class TupleRange;

class MetaStoreModTime {
 public:
  virtual ~MetaStoreModTime() = default;
  /// The store's modification time, kept by the version stage.
  virtual Version GetModTime() const = 0;
};

class MetaStoreSynchronizerTime {
 public:
  virtual ~MetaStoreSynchronizerTime() = default;
  /// How far this client's own updates have reached the hub.
  virtual Version GetSyncTime() const = 0;
  /// How far the hub's updates have been applied here.
  virtual Version GetHubTime() const = 0;
  /// Whether the store holds, among the keys of `ranges`, a change of this
  /// node's that the hub has not taken: a pass that returned may have left
  /// it (a refusal it could not settle, the hub out of reach). A store that
  /// has not learnt since its open how far the node's changes reached the
  /// hub asks the hub first; with the hub out of reach every change of the
  /// node counts as not taken (KnowsSyncTime).
  virtual bool HoldsUnsentChanges(const std::vector<TupleRange>& ranges) = 0;
  /// Whether GetSyncTime and HoldsUnsentChanges answer from this node's
  /// time as the hub holds it: a store opened without the hub knows it once
  /// it has reached the hub.
  virtual bool KnowsSyncTime() const = 0;
  /// Returns once no push of this node's changes is out at the hub: each
  /// that was has been answered and taken in, or has failed. A push the hub
  /// may have taken is neither sent nor unsent until then; a store that
  /// sends none has none out.
  virtual void AwaitPushesOut() {}
};

class ClientSynchronizerControl {
 public:
  virtual ~ClientSynchronizerControl() = default;
  /// Runs one synchronisation pass with the hub.
  virtual void Synchronize() = 0;
  /// What this node holds unsent goes to the hub, nothing pulled first.
  virtual void Push() { Synchronize(); }
  /// Later local passes return at once.
  virtual void StopSynchronization() = 0;
  virtual SynchronizerControl::SyncStatus GetSyncStatus() const = 0;
};

/// Garbage-collection figures of the stage that collects.
struct MetaStoreGCPerf {
  uint64_t collectedKeys = 0;
  uint64_t processedKeys = 0;
  uint64_t brokenSyncIndexKeys = 0;
  uint64_t commits = 0;
};

class MetaStoreGCControl {
 public:
  virtual ~MetaStoreGCControl() = default;
  /// Asks the stage that keeps garbage-collection state to collect; true
  /// when it did. What `limit` means is that stage's business.
  virtual bool PerformGC(uint64_t limit) = 0;
  virtual MetaStoreGCPerf GetGCPerf() const = 0;
};

/// The hub's side of load control: how much one fetch of a synchroniser may
/// carry, as a quotient of its normal size.
class MetaStoreLoadAdapter {
 public:
  virtual ~MetaStoreLoadAdapter() = default;
  virtual void DecreaseFetchSize(float factor) = 0;
  virtual void IncreaseFetchSize(float factor) = 0;
  /// Back to 1.
  virtual void ResetFetchSize() = 0;
};

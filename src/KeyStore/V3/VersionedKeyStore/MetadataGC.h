// The metadata garbage collectors of the versioned key store remove deletion
// records (and data GC markers) once both sides have passed them. The store
// owns its collector and drives it through this interface, always from
// inside its own calls: a collector has no threads or timers of its own.
#pragma once

#include <cstdint>
#include <functional>

#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"

class Settings;

namespace V3 {

class ConsistentKeyStoreBase;

class MetadataGC {
 public:
  virtual ~MetadataGC() = default;

  /// At the store's start.
  virtual void Start() = 0;
  /// Before the store reads the changes of a fetch.
  virtual void OnFetchUpdates(const VersionVector& startTime, const VersionVector& persistedSyncTime) = 0;
  /// For every incoming deletion record: true when it is not to be stored.
  virtual bool DropIncomingDeletionRecord(const ConstTuple& recordKey) = 0;
  /// Fills gcTime with the collector's collection vector; false, gcTime
  /// untouched, when there is none.
  virtual bool GetGCVersionVector(VersionVector* gcTime) = 0;
  /// One scheduled iteration.
  virtual void PerformGCIteration(uint64_t iteration) = 0;
  virtual void UpdateSettings(Settings* settings) = 0;
};

/// Deletes every value or deletion record in [from, to] (record keys) that
/// the predicate accepts, with its index entry, stating previous values.
/// Commits whenever a batch holds 5000 entries or more and resumes after the
/// last deleted record; with `singleBatch` it stops after the first such
/// commit. Returns the entries committed (two per record). An empty range
/// creates no batch.
uint64_t DeleteMatchingRecords(ConsistentKeyStoreBase* store, const ConstTuple& from, const ConstTuple& to,
                               const std::function<bool(const ConstTuple&)>& predicate, bool singleBatch);

/// Whether the commit version of a record key (element 2) is covered by both
/// vectors.
bool IsCollectable(const ConstTuple& recordKey, const VersionVector& first, const VersionVector& second);

/// The client's collector: at every fetch it removes the deletion records
/// and data GC markers (value records whose user key begins with the marker
/// pattern) that the fetch's start time and the persisted sync time both
/// cover. Incoming deletion records are never stored on a client.
class ClientMetadataGC : public MetadataGC {
 public:
  /// The store must outlive the collector.
  ClientMetadataGC(const Tuple& markerPattern, ConsistentKeyStoreBase* store);
  ~ClientMetadataGC() override;

  void Start() override {}
  void OnFetchUpdates(const VersionVector& startTime, const VersionVector& persistedSyncTime) override;
  bool DropIncomingDeletionRecord(const ConstTuple&) override { return true; }
  bool GetGCVersionVector(VersionVector*) override { return false; }
  /// NotImplementedException: the client collector schedules no iterations.
  void PerformGCIteration(uint64_t iteration) override;
  /// NotImplementedException.
  void UpdateSettings(Settings* settings) override;

 private:
  Tuple markerPattern_;
  ConsistentKeyStoreBase* store_;
};

}  // namespace V3

// The interfaces of the versioned key store that other components call
// through the key-store actor: synchronisation (also offered by the hub's
// key-store proxy, so the synchroniser moves changes both ways through the
// same calls) and control.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/V3/VersionedKeyStore/FullSyncUpdater.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreIterators.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedWriteBatch.h"

class Settings;

namespace V3 {

/// Options of FetchUpdates: the optional key spaces the caller wants, and
/// whether the alternative exclusion list applies.
struct FetchUpdatesOptions {
  std::vector<Tuple> optionalKeys;
  bool flag = false;
};

/// Options of FetchRanges: whether the alternative exclusion list applies.
struct FetchRangesOptions {
  bool flag = false;
};

/// The statistics of a versioned store; times in microseconds. The names are
/// the keys of the local REST rendering.
struct VersionedKeyStoreStats {
  uint64_t getIterators = 0;
  uint64_t commits = 0;
  uint64_t flushes = 0;
  uint64_t outstandingFlushes = 0;  ///< always 0 in this store
  uint64_t totalGetIteratorTime = 0;
  uint64_t totalCommitTime = 0;
  uint64_t totalFlushTime = 0;
};

/// Moving changes by version between two stores.
class KeyStoreUpdater {
 public:
  virtual ~KeyStoreUpdater() = default;

  /// A copy of the sync time.
  virtual VersionVector GetSyncTime() = 0;
  /// The changes after `start` up to `end` as (data-record key, value);
  /// moves `start` to where the returned changes end. An empty `end` means
  /// the store's sync time. `gcTime` receives the collector's vector.
  virtual std::unique_ptr<RawKeyStoreIterator> FetchUpdates(VersionVector& start, VersionVector& end,
                                                            uint64_t maxFetchSize, VersionVector& gcTime,
                                                            const FetchUpdatesOptions& options) = 0;
  /// Applies fetched changes transaction by transaction; returns the number
  /// of changes applied.
  virtual uint64_t ApplyUpdates(RawKeyStoreIterator& updates, const VersionVector& updateTime,
                                const VersionVector& endTime) = 0;
  /// The current value records of the user-key ranges; `syncTime` receives
  /// the store's sync time.
  virtual std::unique_ptr<RawKeyStoreIterator> FetchRanges(const std::vector<TupleRange>& ranges,
                                                           VersionVector& syncTime,
                                                           const FetchRangesOptions& options) = 0;
  /// Applies records fetched by ranges without advancing the sync time.
  virtual void ApplyRanges(RawKeyStoreIterator& records, const VersionVector& syncTime) = 0;
};

/// Control of a versioned store.
class KeyStoreControl {
 public:
  virtual ~KeyStoreControl() = default;

  /// Flushes, then schedules itself again after 5000 ms.
  virtual void PeriodicFlush() = 0;
  /// Schedules PerformGCIteration(argument) after the delay.
  virtual void ScheduleGCIteration(uint64_t delayMs, uint64_t argument) = 0;
  /// One collector iteration; failures are logged, never thrown.
  virtual void PerformGCIteration(uint64_t argument) = 0;
  virtual void UpdateGCSettings(Settings* settings) = 0;
  /// One batch of a full synchronisation: deletes the local records within
  /// the limit that the hub's records lack; returns the new progress.
  virtual Version ApplyFullSyncUpdates(RawKeyStoreIterator& theirs, const VersionVector& updateTime,
                                       const Version& progress, const VersionVector& limit,
                                       FullSyncStats* stats) = 0;
  /// Stores the own node's sync point and flushes.
  virtual void SetNodeSyncPoint(const VersionVector& point) = 0;
  /// The own node's sync point; empty when none was stored.
  virtual VersionVector GetNodeSyncPoint() const = 0;
  /// The commit version of the key's value record; nil when none.
  virtual Version GetKeyVersion(const ConstTuple& key) const = 0;
  virtual KeyStoreStats GetKeyStoreStats() = 0;
  virtual VersionedKeyStoreStats GetVersionedKeyStoreStats() = 0;
  /// The last record of a kind in a user-key range as (key, value); two
  /// empty buffers when none.
  virtual std::pair<MutableBuffer, MutableBuffer> GetLastInRange(uint8_t kind, const TupleRange& range) const = 0;
  /// Chains a handler for local commits (called after the earlier ones).
  virtual void AddLocalUpdateHandler(const KeyUpdateHandler& handler) = 0;
  /// Chains a handler for applied remote changes.
  virtual void AddRemoteUpdateHandler(const KeyUpdateHandler& handler) = 0;
  /// Drops the value and deletion records of a user-key range without
  /// versioning the removal.
  virtual void ClearLocalRange(const KeyRangeQuery& range) = 0;
  /// Does nothing in the versioned store.
  virtual void SetControlPeer(ActorRef peer) = 0;
};

}  // namespace V3

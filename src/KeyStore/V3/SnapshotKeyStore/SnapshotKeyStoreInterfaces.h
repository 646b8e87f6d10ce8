// The interfaces through which the V3 snapshot code reads the V3 key store
// beneath the snapshot layer. Served by the V3 snapshot key store actor;
// their callers run on that actor.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Kelsum/VersionVector.h"
#include "KeyStore/Common/KeyStore.h"

namespace V3 {

class SnapshotControl {
 public:
  virtual ~SnapshotControl() = default;
  /// Makes the snapshot manager re-examine which snapshots are synced.
  virtual void CheckSnapshots() = 0;
  /// The key range read through the snapshot layer of the key store.
  virtual std::unique_ptr<KeyStoreIterator> GetSnapshotIterator(const KeyRange& range) = 0;
};

class SnapshotKeyStoreInternal {
 public:
  virtual ~SnapshotKeyStoreInternal() = default;
  virtual VersionVector GetSnapshotVersion(uint32_t snapshotId) = 0;
  /// The ids whose physical keys make up the snapshot's view.
  virtual std::vector<uint32_t> GetSnapshotChain(uint32_t snapshotId) = 0;
  /// The stored keys inside `range` as stored: no version handling, no
  /// snapshot filtering, positioned on the first. The iterator keeps its
  /// own copy of the bounds.
  virtual std::unique_ptr<KeyStoreIterator> GetInnerIterator(const KeyRange& range) const = 0;
};

}  // namespace V3

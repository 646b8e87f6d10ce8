// The value-version stage of the hub's metadata store: it keeps no deletion
// records for the keys of its excluded ranges, drops deletion records of
// keys the store never held, and counts the application keys it passes on.
#pragma once

#include <vector>

#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"

/// Counters: every application-key entry of an open stage's commits counts
/// once, as a live key, a kept deletion record or a dropped (non-productive)
/// delete. They start at 0 and are not stored. Threading as the base stage.
class ServerMetaStoreVersion final : public MetaStoreVersion, public MetaStoreVersionPerformance {
 public:
  ServerMetaStoreVersion(const Logger& parent, NodeId nodeId, std::vector<BoxedRange>&& excludedRanges,
                         bool passive);

  /// Whether the key lies inside an excluded range (both ends inclusive).
  bool IsExcluded(const ConstBoxedKey& key) const;

  /// The base rule outside the excluded ranges; inside them a delete stays
  /// (or a deletion record becomes) a plain delete.
  void CreateDeletionRecord(MetaStoreUpdates::UpdateOrigin origin, MetaStoreUpdate* update) override;
  void CreateDeletionRecords(const std::vector<MetaStoreUpdates*>& updates) override;
  /// Erases the deletion records that have no previous value, counting
  /// every application-key entry by kind.
  void FilterNonProductiveDeletes(const std::vector<MetaStoreUpdates*>& updates);

  MetaStoreVersionCounters GetPerformance() const override { return counters_; }

 private:
  const std::vector<BoxedRange> excludedRanges_;
  MetaStoreVersionCounters counters_;
};

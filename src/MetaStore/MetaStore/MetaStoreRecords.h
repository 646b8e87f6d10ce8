// The records that cross the metadata store between its callers and the
// stages that make them (synchronisers, version, hash, cache and snapshot
// stages), and the store's own statistics. The store hands most of them
// through and reads none of their members, so each holds only what the
// store itself needs of it: nothing. A stage that fills one gives it its
// members. (Procedure parameters and results come with the key stores'
// procedure interface and the procedure stages.)
#pragma once

#include <cstdint>
#include <utility>

#include "Common/BasicTypes/Version.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Interface/MetaStoreHashControl.h"
#include "MetaStore/Interface/RemoteMetaStoreProcResult.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "MetaStore/MetaStore/MetaStoreAdapterCommon.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

/// The store's own counters. Counts rise when an operation starts; the
/// microsecond totals (system clock) grow when it ends, also by an
/// exception, except for flushes, which count only when they return.
struct MetaStoreStats {
  uint64_t iteratorCount = 0;
  uint64_t snapshotIteratorCount = 0;
  uint64_t commitCount = 0;
  uint64_t flushCount = 0;
  uint64_t outstandingFlushes = 0;
  uint64_t iteratorMicros = 0;
  uint64_t snapshotIteratorMicros = 0;
  uint64_t commitMicros = 0;
  uint64_t flushMicros = 0;
};

/// The store's performance record: the figures of the stages that keep
/// them, grouped by source, and the store's own. GetMetaStorePerf fills it;
/// a figure whose source no stage offers stays zero.
class MetaStorePerf {
 public:
  // The cache.
  uint64_t totalCacheFetches = 0;
  uint64_t totalFailedCacheFetches = 0;
  uint64_t totalCachePrefetches = 0;
  uint64_t totalFailedCachePrefetches = 0;
  uint64_t totalCacheFetchedRanges = 0;
  uint64_t totalCachePrefetchedRanges = 0;
  uint64_t totalCacheFetchedRangesTime = 0;
  uint64_t totalCachePrefetchedRangesTime = 0;
  uint64_t totalCacheFetchedKeys = 0;
  uint64_t totalCachePrefetchedKeys = 0;
  uint64_t totalCacheHits = 0;
  uint64_t totalStaleMetaEvictions = 0;
  uint64_t totalEvictedKeys = 0;
  uint64_t totalEvictedRanges = 0;
  uint64_t totalEvictionTime = 0;
  uint64_t maxCacheSize = 0;
  uint64_t currentCacheSize = 0;
  uint64_t pinnedRangesCount = 0;
  uint64_t totalRangesCount = 0;
  uint64_t cacheExtra = 0;
  // The synchroniser's transfers.
  uint64_t totalPushes = 0;
  uint64_t totalPulls = 0;
  uint64_t totalPushTime = 0;
  uint64_t totalPullTime = 0;
  uint64_t totalPushedKeys = 0;
  uint64_t totalPulledKeys = 0;
  uint64_t totalLocalUpdates = 0;
  uint64_t totalRemoteUpdates = 0;
  uint64_t totalLocalUpdateKeys = 0;
  uint64_t totalRemoteUpdateKeys = 0;
  // The notifier.
  uint64_t totalCachedKeysNotifications = 0;
  uint64_t totalAllKeysNotifications = 0;
  /// The most updates that ever waited at once for observers slower than
  /// the fetches, and how often the synchronisation waited for them.
  uint64_t notificationUpdatesWaitingPeak = 0;
  uint64_t notificationWaits = 0;
  // Garbage collection.
  uint64_t totalGCCollectedKeys = 0;
  uint64_t totalGCProcessedKeys = 0;
  uint64_t totalGCCommits = 0;
  uint64_t totalBrokenSyncIndexKeys = 0;
  // The synchroniser's fetches of data.
  uint64_t totalFetchDataKeys = 0;
  uint64_t totalFetchDataSize = 0;
  uint8_t currentFetchDataPercentage = 0;
  Version syncTime;
  /// The store's own counters, outstanding flushes from the key store.
  MetaStoreStats storeStats;
  /// The procedure table's counters.
  StageProcPerf procedures;
  /// The server version stage's three figures.
  uint64_t versionFigures[3] = {0, 0, 0};
  /// What the persistent adapter wrote.
  MetaStoreAdapterCounters adapter;
};
/// The cache's figures as the store's information record shows them
/// (GetMetaStoreInfo): the cache's size limit and current size, the store's
/// cache size (the pinned ranges) and the cache's eviction target.
class MetaStoreInfo {
 public:
  uint64_t maxCacheSize = 0;
  uint64_t currentCacheSize = 0;
  uint64_t pinnedRangesCount = 0;
  uint64_t pinnedRangesLimit = 0;
};

// The counters that every key store reports through GetCounters. The local
// REST statistics printers use the member names as JSON keys.
#pragma once

#include <cstdint>
#include <optional>

/// Statistics of the LMDB environment of an LMDB key store: the B-tree of the
/// main database (refreshed at each GetCounters), the current map size and how
/// often the store has grown its own map.
struct LmdbStats {
  uint64_t depth = 0;
  uint64_t branchPages = 0;
  uint64_t leafPages = 0;
  uint64_t overflowPages = 0;
  uint64_t entries = 0;
  uint64_t mapSize = 0;
  uint32_t mapExpansions = 0;
  uint32_t pageSize = 0;
};

/// Engine statistics of a cache-based storage engine, printed under
/// "wiredTigerStats". No store of this system fills them.
struct WiredTigerStats {
  uint64_t depth = 0;
  uint64_t entries = 0;
  uint64_t fileSize = 0;
  uint64_t cacheSizeInUse = 0;
  uint64_t cacheSizeMax = 0;
  uint64_t branchPages = 0;
  uint64_t leafPages = 0;
  uint64_t overflowPages = 0;
  uint64_t branchPageSize = 0;
  uint64_t leafPageSize = 0;
  uint64_t overflowPageSize = 0;
};

/// The counters that a write batch keeps of its own, named and ordered as
/// the first eight fields of KeyStoreStats; the store adds them to its own
/// when the batch is committed.
struct WriteBatchCounters {
  uint64_t aborts = 0;
  uint64_t commits = 0;
  uint64_t deletes = 0;
  uint64_t finds = 0;
  uint64_t getIterators = 0;
  uint64_t puts = 0;
  uint64_t totalCommitTime = 0;
  uint64_t totalGetIteratorTime = 0;
};

/// A copy of a store's counters. A store raises only the counters it
/// maintains; the others stay zero. Times are in microseconds.
struct KeyStoreStats {
  uint64_t aborts = 0;                ///< aborted commits
  uint64_t commits = 0;               ///< committed changes
  uint64_t deletes = 0;               ///< keys deleted
  uint64_t finds = 0;                 ///< point reads
  uint64_t getIterators = 0;          ///< iterators created, both directions
  uint64_t puts = 0;                  ///< keys written
  uint64_t totalCommitTime = 0;       ///< accumulated commit time
  uint64_t totalGetIteratorTime = 0;  ///< accumulated iterator creation time
  uint16_t openReadTransactions = 0;  ///< live read transactions at the time of the call
  uint64_t openSnapshots = 0;         ///< live snapshot handles at the time of the call
  uint64_t outstandingFlushes = 0;    ///< flushes under way at the time of the call
  std::optional<LmdbStats> lmdbStats;
  std::optional<WiredTigerStats> wiredTigerStats;
};

/// Adds each batch counter to the store counter of the same name.
inline void AddBatchCounters(const WriteBatchCounters& batch, KeyStoreStats& stats) {
  stats.aborts += batch.aborts;
  stats.commits += batch.commits;
  stats.deletes += batch.deletes;
  stats.finds += batch.finds;
  stats.getIterators += batch.getIterators;
  stats.puts += batch.puts;
  stats.totalCommitTime += batch.totalCommitTime;
  stats.totalGetIteratorTime += batch.totalGetIteratorTime;
}

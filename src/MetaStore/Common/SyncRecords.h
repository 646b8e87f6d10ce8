// The records that travel between a metadata store and its synchronisation
// peer (the hub's store behind the proxy, or a local synchronisation stage):
// fetched key-range data, the store times that go with data to apply and the
// answer of an apply. (A procedure's answer is the procedure stage's
// StageProcResult.)
#pragma once

#include <cstdint>

#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/StageRecords.h"

/// One fetched key range in boxed form: the requested range, the iterator
/// it owns, the cursor tuple and the optional narrowed range, exactly as a
/// FetchResult holds them.
class StageKeyRangeData : public FetchResult {
 public:
  using FetchResult::FetchResult;
  StageKeyRangeData(StageKeyRangeData&&) noexcept = default;
  StageKeyRangeData& operator=(StageKeyRangeData&&) noexcept = default;
};

/// A store time as it goes with data to apply and comes back with every
/// answer of the hub's store; `extra` is 0 whenever the proxy builds one.
class StageStoreTime : public StoreTime {
 public:
  StageStoreTime() = default;
  StageStoreTime(const Version& start, const Version& current, uint64_t extra = 0)
      : StoreTime{start, current}, extra(extra) {}

  uint64_t extra = 0;
  /// Ties together the trace events of one apply; only read.
  uint64_t traceId = 0;
};

/// The answer of an apply: the peer's store time and whether the applied
/// data ran into conflicts.
class ApplyDataResult {
 public:
  StageStoreTime time;
  bool hasConflicts = false;
};

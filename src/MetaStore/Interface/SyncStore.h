// The synchronisation face of a metadata store: what a synchroniser fetches
// from a store and applies to it. The hub's store serves it through its
// proxy, a local store through its synchronisation stage.
#pragma once

#include "MetaStore/Interface/MetaStoreFwd.h"

class SyncStore {
 public:
  virtual ~SyncStore() = default;
  /// The entries of the query's key ranges with their versions.
  virtual FetchResult FetchData(const FetchQuery& query) = 0;
  /// Applies fetched key-range data at a store time. The data stay the
  /// caller's and must live until the call returns.
  virtual ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) = 0;
  /// Runs a stored procedure on behalf of another store.
  virtual StageProcResult InvokeStageProc(const ProcParams& params) = 0;
};

class SyncStoreClient {
 public:
  virtual ~SyncStoreClient() = default;
  /// The awaitable path to the hub's SyncStore; the adapter must outlive
  /// the store.
  virtual void SetSyncStore(AwaitableSyncStoreAdapter* adapter) = 0;
};

// The snapshot stage of a client's metadata store. A client keeps no copies
// of its own: snapshot s is read through the view key space (62, s, K),
// which the cache below holds like any other cached keys and fills from the
// hub. The hub, however, speaks in live keys plus a snapshot id, so this
// stage translates between the two wherever the cache talks to the hub or to
// prefetchers: in the fetch requests the cache builds, in the queries and
// responses prefetchers see, and in the requests prefetchers send back. It
// also keeps the snapshot list in step with the hub's records as the
// synchroniser applies them, and reloads the whole list on stale metadata.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/MetaStoreCommon.h"
#include "MetaStore/MetaStore/StageObserver.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"
#include "MetaStore/MetaStoreSnapshot/MetaStoreSnapshot.h"

/// Life cycle as the shared stage; Open also finds the first prefetching
/// stage below (the cache), which stays fixed afterwards.
///
/// Threading: the metadata store's actor only, one call at a time; no lock.
class ClientSnapshot final : public MetaStoreSnapshot,
                             public StageObserver,
                             public StagePrefetchControl,
                             public MetaStoreStaleMetaListener,
                             public SyncStoreClient {
 public:
  using UpdateList = std::vector<std::shared_ptr<MetaStoreUpdate>>;

  /// The configuration is normally a ClientSnapshotConfig, so that list
  /// reads see the hub's current records.
  ClientSnapshot(const Logger& parent, std::unique_ptr<SnapshotConfigBase> config, const Params& params,
                 int stageFlag);
  ~ClientSnapshot() override;

  void Open() override;

  /// Told by the synchroniser below of what it took in from the hub (a
  /// pulled transaction, a fetched range, a conflict's resolution). Keeps
  /// the list equal to the hub's records, entry by entry in order: a
  /// put of a record (App key (5, 1, id)) replaces or appends it and tells
  /// the observers {record, synced}; a delete removes a listed id and tells
  /// them {record in state DELETED, not synced}; a delete of an id not
  /// listed and every other key are ignored. A record that cannot be
  /// decoded throws; the entries before it stay applied.
  void OnUpdatesApplied(UpdateList updates) override;

  /// Reads the list again (the configuration fetches it from the hub), tells
  /// the observers of every record that disappeared (state DELETED, not
  /// synced, in the old order) and then of every record of the new list
  /// (synced), then passes the notice to the next listening stage below.
  void OnStaleMetadata() override;

  /// Notes whether the hub is there, then passes the adapter to the next
  /// stage below that takes it.
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override;
  /// Reads the list from the hub first (telling the observers, as after
  /// stale metadata) when the hub is there and the list was only ever read
  /// without it, then subscribes as the shared stage does.
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler> handler) override;

  /// Registers, with the cache below, a builder that asks the hub for the
  /// live ranges plus snapshot id of view ranges and passes live requests
  /// unchanged. Throws InvalidStateException "No StageCacheControl under
  /// snapshots!" without a prefetching stage below; nothing is registered.
  void RegisterRequestBuilder(MetaStoreCommon::StageRequestBuilder builder) override;
  /// Registers the prefetcher below, wrapped so that it sees live keys plus
  /// a snapshot id. Without a prefetching stage below the prefetcher is
  /// dropped.
  void RegisterCachePrefetcher(std::unique_ptr<StageCachePrefetcher> prefetcher) override;
  /// The context of the stage below, wrapped so that prefetchers' live
  /// ranges of a snapshot reach it as view ranges; null without one.
  std::unique_ptr<StagePrefetcherContext> GetPrefetcherContext() override;

  StagePrefetchControl* GetLowerPrefetchControl() const noexcept { return lowerPrefetchControl_; }

 private:
  void RefreshSnapshots();

  StagePrefetchControl* lowerPrefetchControl_ = nullptr;
  /// The store reaches the hub (the last adapter given was not null).
  bool linked_ = false;
  /// Some read of the list ran while the store reached the hub.
  bool listFromHub_ = false;
};

/// The request builder the cache below is given: live requests (the first
/// range not in snapshot space) pass to `builder` unchanged; view ranges of
/// snapshot s reach it as the live ranges they wrap, in order, with s as the
/// snapshot id (the caller's id is then not used).
MetaStoreCommon::StageRequestBuilder WrapSnapshotRequestBuilder(MetaStoreCommon::StageRequestBuilder builder);

/// A prefetcher that sees live keys plus a snapshot id where the cache below
/// speaks in view keys. Owns the prefetcher it wraps.
class SnapshotBoxedPrefetcher final : public StageCachePrefetcher {
 public:
  explicit SnapshotBoxedPrefetcher(std::unique_ptr<StageCachePrefetcher> inner) noexcept
      : inner_(std::move(inner)) {}

  /// A query of view keys of snapshot s reaches the inner prefetcher as the
  /// live range with snapshot id s and the query's two limits, every other
  /// field defaulted; a live query passes unchanged.
  void PrepareRequest(const StageQuery& query) override;
  /// A response over view ranges of s reaches the inner prefetcher with the
  /// live ranges, the entries under live keys (copied), the tuples and s;
  /// the response's own iterators are left at their start. A copy key
  /// (SnapPhys) in the data throws AssertionFailedException "Client doesn't
  /// support physical snapshot keys". A live response passes unchanged.
  void PostprocessResponse(PrefetchContext context, uint32_t snapshotId, const StageDataSet& data) override;

 private:
  std::unique_ptr<StageCachePrefetcher> inner_;
};

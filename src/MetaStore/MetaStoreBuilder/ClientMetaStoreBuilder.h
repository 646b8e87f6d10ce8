// The client's chain of stages. The client's chain, top first:
//   MetaStorePartialValues, ClientMetaStoreVersion, ClientSynchronizer,
//   ClientSnapshot, MetaStoreCache, MetaStoreProcedure, MetaStoreView,
//   MetaStoreIndex, MetaStoreHash, MetaStoreAdapter.
// Each stage logs under "MetaStore", a dot and its stage name, as in the
// hub's chain (MetaStoreBuilder.h).
//
// Threading: as the hub's builder: one assembly, on the thread that creates
// the store, before it is opened or shared.
#pragma once

#include <memory>
#include <vector>

#include "MetaStore/MetaStoreBuilder/MetaStoreBuilder.h"

/// The client's steps. Keeps a copy of the parameters it was made from; only
/// their client synchroniser options are read afterwards (by
/// BuildSynchronizer, whose stage copies them).
class ClientMetaStoreBuilder : public MetaStoreBuilderCommon {
 public:
  explicit ClientMetaStoreBuilder(const MetaStoreParams& params);

  /// MetaStoreHash over a copy of the record.
  std::shared_ptr<MetaStoreStage> BuildHash(const MetaStoreHashParams& params) override;
  /// MetaStoreCache that applies fetched data through `store`, over the
  /// plain forms of the ranges. An empty `settings` is replaced by empty
  /// BasicSettings for the step only; the store keeps its own pointer.
  std::shared_ptr<MetaStoreStage> BuildCache(SyncStore* store, std::shared_ptr<Settings>& settings,
                                             const std::vector<BoxedRange>& writeOnlyRanges) override;
  /// ClientSynchronizer over `store` with the copy's client synchroniser
  /// options; the ranges, the callback and the flag are not used. An empty
  /// `settings` is replaced as in BuildCache.
  std::shared_ptr<MetaStoreStage> BuildSynchronizer(NodeId nodeId, SyncStore* store,
                                                    std::shared_ptr<Settings>& settings,
                                                    std::vector<BoxedRange>&& writeOnlyRanges,
                                                    const ServerSyncCallback& serverSyncCallback,
                                                    bool stageFlag) override;
  /// ClientSnapshot over a ClientSnapshotConfig of the store and the cache
  /// control at format 10; the flag is not used.
  std::shared_ptr<MetaStoreStage> BuildSnapshot(TupleKeyStore* store, MetaStoreCacheControl* cacheControl,
                                                const MetaStoreSnapshot::Params& params, bool stageFlag) override;
  /// ClientMetaStoreVersion of the node; the ranges and the flag are not
  /// used.
  std::shared_ptr<MetaStoreStage> BuildVersion(NodeId nodeId, std::vector<BoxedRange>&& writeOnlyRanges,
                                               bool stageFlag) override;

 private:
  MetaStoreParams params_;
};

/// Runs the client's steps on `builder` (a ClientMetaStoreBuilder of the
/// parameters when null) and adds each stage to `store`: adapter, hash,
/// index, view, procedure, cache, snapshot (with the store as its cache
/// control), synchroniser, version, partial values. The steps run in this
/// order whatever the builder's kind, so a ServerMetaStoreBuilder fails at
/// the snapshot step with InvalidArgumentException "Invalid argument". A
/// step's exception leaves at once; the stages added so far stay with the
/// store.
void BuildClientStages(MetaStore& store, const MetaStoreParams& params, MetaStoreBuilderBase* builder = nullptr);

/// The store of the parameters with the client's chain, linked, not opened.
/// On an exception no store is returned: what was built is released.
std::unique_ptr<MetaStore> CreateClientMetaStore(const MetaStoreParams& params);

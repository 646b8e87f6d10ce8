/*
 * Assembles the client's store from the bottom stage upwards. Each builder method makes one stage,
 * BuildClientStages calls the steps in a fixed order and adds what they return, and
 * CreateClientMetaStore links the finished chain. Settings travel through the steps by reference,
 * and the client's own synchroniser options come from the builder's copy of the parameters.
 */
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"

#include <utility>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Utils/Settings.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStoreCache/MetaStoreCache.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"
#include "MetaStore/MetaStoreSnapshot/ClientSnapshot.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotConfig.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"

namespace {

// The record format of the client's copy of the snapshot list.
constexpr uint16_t kClientSnapshotFormat = 10;

// Replaces a null pointer in the caller's own variable, so code that must keep its pointer has to
// pass a copy, as BuildClientStages does.
void EnsureSettings(std::shared_ptr<Settings>& settings) {
  if (!settings) {
    settings = std::make_shared<BasicSettings>();
  }
}

}  // namespace

ClientMetaStoreBuilder::ClientMetaStoreBuilder(const MetaStoreParams& params) : params_(params) {}

std::shared_ptr<MetaStoreStage> ClientMetaStoreBuilder::BuildHash(const MetaStoreHashParams& params) {
  // The record arrives as const, so a copy is made that can be moved into the stage.
  MetaStoreHashParams copy = params;
  return std::make_shared<MetaStoreHash>(Parent(), std::move(copy));
}

std::shared_ptr<MetaStoreStage> ClientMetaStoreBuilder::BuildCache(SyncStore* store,
                                                                   std::shared_ptr<Settings>& settings,
                                                                   const std::vector<BoxedRange>& writeOnlyRanges) {
  // The cache reads its settings through the store's links; the replacement
  // only keeps the step's contract that a stage never sees empty settings.
  EnsureSettings(settings);
  std::vector<TupleRange> plain;
  plain.reserve(writeOnlyRanges.size());
  for (const BoxedRange& range : writeOnlyRanges) {
    // Reverses the boxing that BuildClientStages applied to fit the step's signature, giving one
    // plain range for each boxed one, in the same order.
    plain.push_back(range.Unbox());
  }
  return std::make_shared<MetaStoreCache>(Parent(), store, std::move(plain));
}

std::shared_ptr<MetaStoreStage> ClientMetaStoreBuilder::BuildSynchronizer(
    NodeId nodeId, SyncStore* store, std::shared_ptr<Settings>& settings,
    std::vector<BoxedRange>&& /*writeOnlyRanges*/, const ServerSyncCallback& /*serverSyncCallback*/,
    bool /*stageFlag*/) {
  EnsureSettings(settings);
  // The options are read from params_, not from the parameters given to BuildClientStages. A
  // builder made from different parameters would therefore give this stage different options from
  // the rest of the chain.
  return std::make_shared<ClientSynchronizer>(Parent(), nodeId, store, settings, params_.clientSyncParams);
}

std::shared_ptr<MetaStoreStage> ClientMetaStoreBuilder::BuildSnapshot(TupleKeyStore* store,
                                                                      MetaStoreCacheControl* cacheControl,
                                                                      const MetaStoreSnapshot::Params& params,
                                                                      bool /*stageFlag*/) {
  return std::make_shared<ClientSnapshot>(
      Parent(), std::make_unique<ClientSnapshotConfig>(store, cacheControl, KelsumVersion(kClientSnapshotFormat)),
      params, 0);
}

std::shared_ptr<MetaStoreStage> ClientMetaStoreBuilder::BuildVersion(NodeId nodeId,
                                                                     std::vector<BoxedRange>&& /*writeOnlyRanges*/,
                                                                     bool /*stageFlag*/) {
  return std::make_shared<ClientMetaStoreVersion>(Parent(), nodeId);
}

void BuildClientStages(MetaStore& store, const MetaStoreParams& params, MetaStoreBuilderBase* builder) {
  // Declared outside the branch because builder points into it until the last step has run; inside
  // the branch it would be destroyed too early.
  std::unique_ptr<ClientMetaStoreBuilder> own;
  if (builder == nullptr) {
    own = std::make_unique<ClientMetaStoreBuilder>(params);
    builder = own.get();
  }
  MetaStoreBuilderBase& steps = *builder;
  store.AddStage(steps.BuildAdapter(params));
  store.AddStage(steps.BuildHash(params.hashParams));
  store.AddStage(steps.BuildIndex());
  store.AddStage(steps.BuildView());
  store.AddStage(steps.BuildProcedure());
  {
    // The step takes a reference it may write to and the parameters are const, so it gets a local
    // copy of the pointer. When the settings are null, the replacement ends with this block.
    std::shared_ptr<Settings> settings = params.settings;
    store.AddStage(steps.BuildCache(&store, settings, ToBoxedRanges(params.writeOnlyRanges)));
  }
  // The store is passed twice, once as the key store and once as the cache control; the hub's
  // assembly passes null for the second.
  store.AddStage(steps.BuildSnapshot(&store, &store, WrapSnapshotParams(params.snapshotParams), false));
  {
    // A fresh copy, so that settings put in place by the cache step do not carry over to the
    // synchroniser.
    std::shared_ptr<Settings> settings = params.settings;
    store.AddStage(steps.BuildSynchronizer(params.nodeId, &store, settings, {}, ServerSyncCallback(), false));
  }
  store.AddStage(steps.BuildVersion(params.nodeId, ToBoxedRanges(params.writeOnlyRanges), false));
  store.AddStage(steps.BuildPartialValues());
}

std::unique_ptr<MetaStore> CreateClientMetaStore(const MetaStoreParams& params) {
  ClientMetaStoreBuilder builder(params);
  auto store = std::make_unique<MetaStore>(params);
  BuildClientStages(*store, params, &builder);
  // Linking has to wait until the last stage is added, since it works on the chain as it then
  // stands.
  store->LinkStages();
  return store;
}

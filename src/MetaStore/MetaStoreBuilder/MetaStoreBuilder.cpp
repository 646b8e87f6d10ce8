/*
 * Holds the steps that both chains share, the hub's own steps and the assembly of the hub's store.
 * BuildServerStages adds the stages from the adapter up to the partial values, and
 * CreateServerMetaStore links them once they are in place. The hub has no hash or cache stage:
 * those steps return null, and its assembly does not call them. The helpers at the end turn plain
 * parameters into the boxed forms that the steps take, and the client's assembly uses them too.
 */
#include "MetaStore/MetaStoreBuilder/MetaStoreBuilder.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStorePartialValues.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreView.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "MetaStore/MetaStoreSnapshot/ServerSnapshot.h"
#include "MetaStore/MetaStoreSnapshot/SnapshotConfig.h"
#include "MetaStore/MetaStoreSynchronizer/ServerSynchronizer.h"

namespace {

// The record format of the hub's snapshot list.
constexpr uint16_t kServerSnapshotFormat = 4;

}  // namespace

MetaStoreBuilderCommon::MetaStoreBuilderCommon() : parent_("MetaStore") {}

std::shared_ptr<MetaStoreStage> MetaStoreBuilderCommon::BuildAdapter(const MetaStoreParams& params) {
  return std::make_shared<MetaStoreAdapter>(parent_, params.keyStore, params.stageFlag ? 1 : 0);
}

std::shared_ptr<MetaStoreStage> MetaStoreBuilderCommon::BuildIndex() {
  return std::make_shared<MetaStoreIndex>(parent_);
}

std::shared_ptr<MetaStoreStage> MetaStoreBuilderCommon::BuildView() {
  return std::make_shared<MetaStoreView>(parent_);
}

std::shared_ptr<MetaStoreStage> MetaStoreBuilderCommon::BuildProcedure() {
  return std::make_shared<MetaStoreProcedure>(parent_);
}

std::shared_ptr<MetaStoreStage> MetaStoreBuilderCommon::BuildPartialValues() {
  return std::make_shared<MetaStorePartialValues>(parent_);
}

// The steps pass on the parent logger as it is when they run, so a logger meant for the whole
// chain has to be set before the first step.
void MetaStoreBuilderCommon::SetLogger(const Logger& logger) { parent_ = logger; }

// Null means that there is no such stage. BuildServerStages leaves this step out, but
// BuildClientStages run with this builder calls it and hands the null to AddStage.
std::shared_ptr<MetaStoreStage> ServerMetaStoreBuilder::BuildHash(const MetaStoreHashParams& /*params*/) {
  return nullptr;
}

std::shared_ptr<MetaStoreStage> ServerMetaStoreBuilder::BuildCache(SyncStore* /*store*/,
                                                                   std::shared_ptr<Settings>& /*settings*/,
                                                                   const std::vector<BoxedRange>& /*ranges*/) {
  return nullptr;
}

std::shared_ptr<MetaStoreStage> ServerMetaStoreBuilder::BuildSynchronizer(
    NodeId nodeId, SyncStore* /*store*/, std::shared_ptr<Settings>& /*settings*/,
    std::vector<BoxedRange>&& writeOnlyRanges, const ServerSyncCallback& serverSyncCallback, bool stageFlag) {
  return std::make_shared<ServerSynchronizer>(Parent(), nodeId, std::move(writeOnlyRanges), serverSyncCallback,
                                              stageFlag);
}

std::shared_ptr<MetaStoreStage> ServerMetaStoreBuilder::BuildSnapshot(TupleKeyStore* store,
                                                                      MetaStoreCacheControl* cacheControl,
                                                                      const MetaStoreSnapshot::Params& params,
                                                                      bool stageFlag) {
  // The hub has no cache to control, so a control given here means that the builder is used for
  // the wrong chain. BuildClientStages passes the store itself and so ends here, while
  // BuildServerStages passes null.
  if (cacheControl != nullptr) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"));
  }
  return std::make_shared<ServerSnapshot>(
      Parent(), std::make_unique<SnapshotConfig>(store, KelsumVersion(kServerSnapshotFormat)), params,
      stageFlag ? 1 : 0);
}

std::shared_ptr<MetaStoreStage> ServerMetaStoreBuilder::BuildVersion(NodeId nodeId,
                                                                     std::vector<BoxedRange>&& writeOnlyRanges,
                                                                     bool stageFlag) {
  return std::make_shared<ServerMetaStoreVersion>(Parent(), nodeId, std::move(writeOnlyRanges), stageFlag);
}

void BuildServerStages(MetaStore& store, const MetaStoreParams& params, MetaStoreBuilderBase* builder) {
  ServerMetaStoreBuilder own;
  // Binds to the caller's builder or to the local one without copying, so overridden steps of a
  // caller's builder are the ones that run.
  MetaStoreBuilderBase& steps = builder != nullptr ? *builder : own;
  store.AddStage(steps.BuildAdapter(params));
  store.AddStage(steps.BuildIndex());
  store.AddStage(steps.BuildView());
  store.AddStage(steps.BuildProcedure());
  store.AddStage(steps.BuildSnapshot(&store, nullptr, WrapSnapshotParams(params.snapshotParams), params.stageFlag));
  // The step wants a reference it may change, and the parameters are const, so it works on a copy
  // of the pointer.
  std::shared_ptr<Settings> settings = params.settings;
  store.AddStage(steps.BuildSynchronizer(params.nodeId, &store, settings, ToBoxedRanges(params.writeOnlyRanges),
                                         params.serverSyncCallback, params.stageFlag));
  // The ranges are boxed a second time because the synchroniser step takes its vector by rvalue
  // and moves it into the stage. One shared vector could arrive here already emptied.
  store.AddStage(steps.BuildVersion(params.nodeId, ToBoxedRanges(params.writeOnlyRanges), params.stageFlag));
  store.AddStage(steps.BuildPartialValues());
}

std::unique_ptr<MetaStore> CreateServerMetaStore(const MetaStoreParams& params) {
  ServerMetaStoreBuilder builder;
  auto store = std::make_unique<MetaStore>(params);
  BuildServerStages(*store, params, &builder);
  // Must follow the last AddStage, so that the chain is complete when it is linked.
  store->LinkStages();
  return store;
}

MetaStoreSnapshot::Params WrapSnapshotParams(const MetaStoreSnapshotParams& params) {
  MetaStoreSnapshot::Params wrapped;
  wrapped.transformBatchSize = params.transformBatchSize;
  // The filter is copied out of the parameters, so it does not depend on their lifetime. Behind a
  // shared pointer, copies of the wrapping function share that one filter instead of duplicating
  // whatever it captured.
  wrapped.snapshotKeyFilter = [filter = std::make_shared<const std::function<bool(const ConstKeyValue&)>>(
                                   params.filter)](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    // Calling an empty std::function throws, so the absence of a filter is tested first and lets
    // every entry through.
    if (!*filter) {
      return true;
    }
    // Unboxing happens only when there is a filter to ask. A malformed key makes Unbox throw, and
    // that exception then leaves through the filter call.
    return (*filter)(ConstKeyValue(key.Unbox(), value.Unbox()));
  };
  return wrapped;
}

// Keeps the order and number of the ranges, so duplicates stay and an empty list gives an empty
// list.
std::vector<BoxedRange> ToBoxedRanges(const std::vector<TupleRange>& ranges) {
  std::vector<BoxedRange> boxed;
  boxed.reserve(ranges.size());
  for (const TupleRange& range : ranges) {
    boxed.emplace_back(range);
  }
  return boxed;
}

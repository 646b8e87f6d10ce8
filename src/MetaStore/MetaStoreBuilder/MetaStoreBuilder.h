// The builders of a metadata store's chain of stages. A builder makes one
// stage per step; an assembly function runs the steps in the chain's fixed
// order and puts each stage on top of the store, so the first stage built
// ends at the bottom. The hub's chain, top first:
//   MetaStorePartialValues, ServerMetaStoreVersion, ServerSynchronizer,
//   ServerSnapshot, MetaStoreProcedure, MetaStoreView, MetaStoreIndex,
//   MetaStoreAdapter.
// No setting makes a stage optional. Every stage logs under "MetaStore", a
// dot and its stage name (or under the logger given to SetLogger).
//
// Threading: a builder lives for one assembly, on the thread that creates
// the store, before the store is opened or shared; it keeps nothing of what
// it built.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Interface/MetaStoreStageParams.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"
#include "MetaStore/MetaStoreSnapshot/MetaStoreSnapshot.h"

class MetaStoreCacheControl;
class Settings;
class SyncStore;
class TupleKeyStore;

/// One step per stage kind; an empty pointer means the chain has no stage
/// of that kind (the store's AddStage drops it).
class MetaStoreBuilderBase {
 public:
  virtual ~MetaStoreBuilderBase() = default;
  virtual std::shared_ptr<MetaStoreStage> BuildAdapter(const MetaStoreParams& params) = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildHash(const MetaStoreHashParams& params) = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildIndex() = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildView() = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildProcedure() = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildCache(SyncStore* store, std::shared_ptr<Settings>& settings,
                                                     const std::vector<BoxedRange>& writeOnlyRanges) = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildSynchronizer(NodeId nodeId, SyncStore* store,
                                                            std::shared_ptr<Settings>& settings,
                                                            std::vector<BoxedRange>&& writeOnlyRanges,
                                                            const ServerSyncCallback& serverSyncCallback,
                                                            bool stageFlag) = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildSnapshot(TupleKeyStore* store, MetaStoreCacheControl* cacheControl,
                                                        const MetaStoreSnapshot::Params& params, bool stageFlag) = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildVersion(NodeId nodeId, std::vector<BoxedRange>&& writeOnlyRanges,
                                                       bool stageFlag) = 0;
  virtual std::shared_ptr<MetaStoreStage> BuildPartialValues() = 0;
  /// The parent logger of the stages built afterwards.
  virtual void SetLogger(const Logger& logger) = 0;
};

/// The steps that are the same in every chain: the adapter over the
/// parameters' key store (with their stage flag), index, view, procedure and
/// partial-values stages.
class MetaStoreBuilderCommon : public MetaStoreBuilderBase {
 public:
  MetaStoreBuilderCommon();
  std::shared_ptr<MetaStoreStage> BuildAdapter(const MetaStoreParams& params) override;
  std::shared_ptr<MetaStoreStage> BuildIndex() override;
  std::shared_ptr<MetaStoreStage> BuildView() override;
  std::shared_ptr<MetaStoreStage> BuildProcedure() override;
  std::shared_ptr<MetaStoreStage> BuildPartialValues() override;
  void SetLogger(const Logger& logger) override;

 protected:
  const Logger& Parent() const noexcept { return parent_; }

 private:
  Logger parent_;
};

/// The hub's steps: no hash and no cache stage (empty pointers); the server
/// forms of the synchroniser, snapshot and version stages.
class ServerMetaStoreBuilder : public MetaStoreBuilderCommon {
 public:
  std::shared_ptr<MetaStoreStage> BuildHash(const MetaStoreHashParams& params) override;
  std::shared_ptr<MetaStoreStage> BuildCache(SyncStore* store, std::shared_ptr<Settings>& settings,
                                             const std::vector<BoxedRange>& writeOnlyRanges) override;
  /// ServerSynchronizer over the ranges, filtering its fetches with the
  /// callback, read-only when the flag is set; the store and settings are
  /// not used.
  std::shared_ptr<MetaStoreStage> BuildSynchronizer(NodeId nodeId, SyncStore* store,
                                                    std::shared_ptr<Settings>& settings,
                                                    std::vector<BoxedRange>&& writeOnlyRanges,
                                                    const ServerSyncCallback& serverSyncCallback,
                                                    bool stageFlag) override;
  /// ServerSnapshot over a SnapshotConfig of the store at format 4. The hub
  /// has no cache: a cache control throws InvalidArgumentException "Invalid
  /// argument".
  std::shared_ptr<MetaStoreStage> BuildSnapshot(TupleKeyStore* store, MetaStoreCacheControl* cacheControl,
                                                const MetaStoreSnapshot::Params& params, bool stageFlag) override;
  std::shared_ptr<MetaStoreStage> BuildVersion(NodeId nodeId, std::vector<BoxedRange>&& writeOnlyRanges,
                                               bool stageFlag) override;
};

/// Runs the hub's steps on `builder` (a ServerMetaStoreBuilder of its own
/// when null) and adds each stage to `store`: adapter, index, view,
/// procedure, snapshot (no cache control), synchroniser, version, partial
/// values. A step's exception leaves at once, the stages added so far stay
/// with the store.
void BuildServerStages(MetaStore& store, const MetaStoreParams& params, MetaStoreBuilderBase* builder = nullptr);

/// The store of the parameters with the hub's chain, linked, not opened. On
/// an exception no store is returned: what was built is released.
std::unique_ptr<MetaStore> CreateServerMetaStore(const MetaStoreParams& params);

/// The snapshot stage's form of the parameters: the same batch size, and a
/// filter over boxed entries that hands the plain key and value (empty for a
/// deletion marker) to the plain filter; an empty plain filter accepts every
/// entry.
MetaStoreSnapshot::Params WrapSnapshotParams(const MetaStoreSnapshotParams& params);

/// One range of index 1 ("App") per plain range, in the same order.
std::vector<BoxedRange> ToBoxedRanges(const std::vector<TupleRange>& ranges);

// The block stage between the data cache and the object-store stage: every
// put block becomes a new immutable object in the layout format, each file's
// root pointer lives in the metadata store, and blocks are read back by
// walking that root. Writes of one file commit in the order they started
// (the operation set); the layout helpers reach object storage, the metadata
// store and the actor's counters through a context the actor builds for each
// helper call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "Actors/ActorEvent.h"
#include "Actors/CallableActor.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Common/IOStatsUpdater.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Interface/LayoutMerging.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "BlockStore/LogStore/Writer/OperationSet.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Configurable.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

class AwaitingTupleKeyStore;
class EventTracer;
class FileLayoutManagerBase;

namespace ObjectLayout {
class LayoutKvHelperBase;
}

namespace V3 {
class FileLayoutConflicts;
}

namespace BlockStore {

class BlockReader;

/// What the log store's creator hands it.
struct LogStoreParameters {
  std::string bucketName;
  std::string objectPrefix;
  uint32_t nodeId = 0;
  KelsumVersion kelsumVersion = KelsumVersion::Unknown;
  uint32_t snapshotId = ExtendedObjectId::kNoSnapshot;
  std::optional<HealingStrategy> healingStrategy;
};

/// The log store's statistics.
class LogStoreControl {
 public:
  virtual ~LogStoreControl() = default;
  /// A copy of the counters, with the three write counts computed now.
  virtual LogStorePerformance GetPerformance() = 0;
  /// Writes the changed I/O statistics now.
  virtual void FlushIOStats() = 0;
};

/// The per-node I/O statistics kept in the metadata store.
class IOStatsControl {
 public:
  virtual ~IOStatsControl() = default;
  /// Flushes, then answers the sums over every node's records.
  virtual IOStats GetIOStats() = 0;
  /// Flushes, then asks for the next flush in 5000 ms; a failed flush asks
  /// for none.
  virtual void PeriodicIOStatsFlush() = 0;
};

/// Registered as "LogStore" (CreateLogStore builds it). I/O calls (Get,
/// Put, Truncate, Delete, block versions) fail with ObjectStoreException
/// "Invalid state!" before the start has finished and once the stop has
/// begun; the stop waits for the operations already admitted. A remote
/// change of a file's layout has the cache above drop the whole file, and a
/// write committed after one merges its layout with it. The live kelsum of
/// a format below 4 settles concurrent replacements of a root pointer here,
/// as the resolution strategy of the metadata store; from format 4 on the
/// file store's strategy has the log store merge two layouts.
class LogStore : public CallableActor<BlockStoreBase, BlockStoreAux, BlockStoreInvalidate, InvalidationSource,
                                      LogStoreControl, IOStatsControl, MetaStoreObserver, Config::ConfigObserver,
                                      ResolutionStrategy, LayoutMerging>,
                 public TupleKeyStore,
                 public ObjectStoreAccessor {
 public:
  /// `downstream` answers ObjectStore and ObjectStoreConfig; `metaStore`
  /// answers the metadata store's TupleKeyStore, snapshot and observer
  /// interfaces; `configManager` answers ConfigManagerBase.
  LogStore(ActorRef downstream, ActorRef metaStore, ActorRef configManager, LogStoreParameters parameters);
  ~LogStore() override;

  // BlockStoreBase
  void Put(PutRequest* request) override;
  std::vector<Block> Get(GetRequest* request) override;
  void Truncate(TruncateRequest* request) override;
  void Delete(const FileId& id) override;
  void FlushAll() override {}
  void Flush(const VecINodeIds& /*ids*/) override {}

  // BlockStoreAux
  void GetBlockVersions(BlockVersionRequest* request) override;

  // BlockStoreInvalidate: sent on to the observer without waiting; nothing
  // when there is none.
  void InvalidateRange(const FileId& id, Interval<unsigned int> interval, bool rangeOnly) override;

  // InvalidationSource
  void SetInvalidationObserver(ActorRefWeak observer) override;

  // MetaStoreObserver: each put or delete of a file's layout key invalidates
  // the whole file, a delete with the flag set.
  void OnRemoteUpdates(MetaStoreObserver::MetaStoreTransaction transaction) override;

  // Config::ConfigObserver: a change carrying "reconfigureSequence" reloads
  // the bucket and prefix and reconfigures the store below.
  void OnConfigChanged(const Config::SettingList& settings) override;

  // LogStoreControl
  LogStorePerformance GetPerformance() override;
  void FlushIOStats() override;

  // IOStatsControl
  IOStats GetIOStats() override;
  void PeriodicIOStatsFlush() override;

  static constexpr int64_t kIOStatsFlushPeriodMs = 5000;

  // ResolutionStrategy: the layout conflicts of the format, once the start
  // has registered them; no answer before. The filter is the one the start
  // registers with, so none is offered here.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  KeyFilter GetKeyFilter() override { return {}; }

  // LayoutMerging: fails as the I/O calls do before the start and while
  // stopping.
  ObjectLayout::Pointer MergeLayouts(const FileId& file, const ObjectLayout::Pointer& ours,
                                     const ObjectLayout::Pointer& theirs,
                                     const std::vector<BlockInterval>& theirsKept) override;
  std::vector<BlockInterval> BlocksChanged(const FileId& file, const ObjectLayout::Pointer& from,
                                           const ObjectLayout::Pointer& to) override;
  void KeepTheirsWhereBothWrote() override;
  CommittedBlocks TakeCommittedBlocks(const FileId& file) override;

  // TupleKeyStore: the metadata store's, awaited from the calling resumable
  // call; its failures pass unchanged. The I/O statistics go through it.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

  // ObjectStoreAccessor, for the layout helpers. Each read that answers
  // counts as one object-storage request of the I/O statistics.
  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* destination,
                     uint64_t offset, GetObjectOptions options) override;
  void PutObject(const std::string& bucket, const std::string& key, MemRange bytes,
                 ObjectStoreRetryStrategy strategy) override;

  void OnStart() override;
  void OnStop() override;

  /// Throws ObjectStoreException "Invalid state!" with the argument that
  /// I/O is refused while stopping.
  [[noreturn]] static void RaiseInvalidStateException();

 private:
  using PrepareLayout = MemRange (*)(const boost::uuids::uuid&, PutRequest*, MutableBuffer*,
                                     Layout::ManagerContext*);
  using CommitLayout = void (*)(WriteOperation*, Layout::ManagerContext*);

  Layout::ManagerContext MakeContext(PendingLayout* pending);
  const Logger& GetLogger() const;
  void CheckGate() const;
  /// Prepare, store and commit one block of `request` for `operation`.
  void DataPut(WriteOperation& operation, PutRequest* request);
  void TruncateTo(WriteOperation& operation, TruncateRequest* request, uint32_t blockCount);
  /// Completes a prepared operation: hands its layout to an earlier active
  /// operation of the file and waits for it, or commits.
  void CommitInOrder(WriteOperation& operation);
  /// Commits the operation's pending layout, which also carries those of
  /// the operations that handed theirs to it; a failed commit fails them.
  void Commit(WriteOperation& operation);
  /// A stored root that another node's layout replaced while the
  /// operation's layout was being made on the one before: the pending root
  /// becomes the merge of the two, or the other node's blocks would go
  /// with the commit.
  /// Answers the stored root the commit is made on (nil below format 4 and
  /// for a file without one); the blocks the merge left theirs (see
  /// KeepTheirsWhereBothWrote) go to `leftTheirs`.
  ObjectLayout::Pointer RebaseOnStoredRoot(WriteOperation& operation, Layout::ManagerContext* context,
                                           std::vector<uint32_t>* leftTheirs);
  /// The merge of LayoutMergeHelper::Merge stored in the context; the empty
  /// pointer when there is nothing to merge.
  ObjectLayout::Pointer StoreMergedLayout(const FileId& file, const ObjectLayout::Pointer& ours,
                                          const ObjectLayout::Pointer& theirs,
                                          const std::vector<BlockInterval>& theirsKept,
                                          const ObjectLayout::Pointer& base, Layout::ManagerContext* context,
                                          std::vector<uint32_t>* leftTheirs);
  void AwaitPut(WriteOperation& operation, const boost::uuids::uuid& physId, MemRange bytes,
                ObjectStoreRetryStrategy retry);
  /// The request's data blocks, noted in the operation's pending layout
  /// for the commit to tell (TakeCommittedBlocks).
  void NoteWrittenBlocks(WriteOperation& operation, const PutRequest& request);
  void AddWriteTimes(const WriteOperation& operation);
  /// A buffer for the object of a block put: one a finished put left, so
  /// that its pages are not faulted in again, or a new one.
  MutableBuffer TakeObjectBuffer();
  /// Keeps the buffer of a finished put while as many puts as it would make
  /// spare are still in flight; an idle store keeps none.
  void ReturnObjectBuffer(MutableBuffer&& buffer);
  void ArmPeriodicFlush();
  /// The block reader of the current bucket and prefix; from format 9 on
  /// with the kelsum's common configuration key, loaded now.
  void CreateBlockReader();
  /// The live kelsum of a format below 4 keeps root pointers in records of
  /// their own, whose conflicts the log store settles.
  bool ResolvesLayoutConflicts() const;

  // Set at construction, then read-only.
  /// Process-wide; outlives every actor.
  EventTracer* tracer_;
  ActorRef downstream_;
  ActorRef metaStore_;
  ActorRef configManager_;
  LogStoreParameters parameters_;
  PrepareLayout prepareLayout_;
  CommitLayout commitLayout_;
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layoutKv_;
  std::unique_ptr<FileLayoutManagerBase> fileLayoutManager_;
  /// The metadata store as the TupleKeyStore face forwards to it.
  std::unique_ptr<AwaitingTupleKeyStore> metaKeys_;

  // Owner actor only.
  /// Seeded from the random device: log stores of other clients, and this
  /// client's after a restart, must not name their objects alike.
  std::mt19937 uuidEngine_{std::random_device("default")()};
  boost::uuids::basic_random_generator<std::mt19937> uuidGenerator_{&uuidEngine_};
  uint64_t contextCounter_ = 0;
  std::unique_ptr<ActorEvent> ioGate_;
  DescriptorCache descriptorCache_{kDescriptorCacheCapacity};
  DescriptorReads descriptorReads_;
  OperationSet operations_{this};
  /// Block puts between TakeObjectBuffer and ReturnObjectBuffer.
  uint64_t objectBuffersInUse_ = 0;
  /// Never more than objectBuffersInUse_.
  std::vector<MutableBuffer> spareObjectBuffers_;
  LogStorePerformance performance_;
  std::unique_ptr<IOStatsUpdater> ioStats_;
  ActorRefWeak invalidationObserver_;
  /// The registrations held at the metadata store; emptied by the stop.
  std::vector<uint32_t> observerIds_;
  /// Made by the start when it registers the conflict strategy.
  std::unique_ptr<V3::FileLayoutConflicts> conflicts_;
  uint32_t conflictStrategyId_ = 0;
  /// Built at start.
  std::unique_ptr<BlockReader> blockReader_;
  /// Per file written since the start, the root its latest run of this
  /// node's commits began on (each one made on the one before) and the root
  /// of the run's last: a merge of layouts knows from it which blocks the
  /// other side wrote since.
  struct CommitRun {
    ObjectLayout::Pointer base;
    ObjectLayout::Pointer last;
  };
  std::map<FileId, CommitRun> commitRuns_;
  bool keepsTheirsWhereBothWrote_ = false;
  /// Per file, the blocks its commits wrote and left theirs, until taken;
  /// kept from KeepTheirsWhereBothWrote on.
  struct Committed {
    std::set<uint32_t> written;
    std::set<uint32_t> leftTheirs;
    std::map<uint32_t, uint64_t> pageTimes;
    std::optional<ObjectLayout::Pointer> builtOn;
  };
  std::map<FileId, Committed> committedBlocks_;
};

}  // namespace BlockStore

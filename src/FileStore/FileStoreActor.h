// The actor of the file store: it sits between the file-system actor and the
// block pipeline, owns the first two block stages (the prefetcher in front of
// the memory cache), orders one file's writes with block-range locks and
// keeps each file's metadata through the file store it builds at start.
// Every operation runs as a call on the actor's worker and suspends, without
// blocking the worker, whenever it awaits a block stage or a lock; several
// operations can therefore be under way at once, interleaved at those points.
// Beside the file data it serves the file nodes, the controls of its two
// stages and the prefetcher's fetches, and it follows other actors: the
// hub's clock, the object scheduler's download window, the data cache's
// state, the "FileStore" settings, and the metadata store's remote updates,
// evictions and conflicts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorEventHandler.h"
#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "BlockStore/Common/ObjectLockTable.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/Configurable.h"
#include "FileStore/FileNodeManagerInternal.h"
#include "FileStore/FileStore.h"
#include "FileStore/FileStoreBase.h"
#include "FileStore/WrittenRanges.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "Metadata/FileNodeManager.h"
#include "Service/TimeSyncService/TimeSyncActor.h"

class ActorEvent;
class EventTracer;
class FileMetadataKvHelperBase;
class NodeKvHelper;
class SystemTimeProvider;
namespace ObjectLayout {
class LayoutKvHelperBase;
}
namespace BlockStore {
class BlockStorePrefetcher;
}  // namespace BlockStore

namespace FileStore {

/// The memory cache's controls under names of their own: the prefetcher's
/// controls share the interface's member names.
class MemCacheControlSlots : public BlockStore::MemCacheControl {
 public:
  using ServedInterface = BlockStore::MemCacheControl;
  BlockStore::MemCachePerformance GetPerformance() final { return GetMemCachePerformance(); }
  void SetEnabled(bool enable) final { SetMemCacheEnabled(enable); }
  virtual BlockStore::MemCachePerformance GetMemCachePerformance() = 0;
  virtual void SetMemCacheEnabled(bool enable) = 0;
};

/// The prefetcher's controls under names of their own.
class PrefetcherControlSlots : public BlockStore::PrefetcherControl {
 public:
  using ServedInterface = BlockStore::PrefetcherControl;
  BlockStore::PrefetcherPerformance GetPerformance() final { return GetPrefetcherPerformance(); }
  void SetEnabled(bool enabled) final { SetPrefetcherEnabled(enabled); }
  virtual BlockStore::PrefetcherPerformance GetPrefetcherPerformance() = 0;
  virtual void SetPrefetcherEnabled(bool enabled) = 0;
};

/// The file store's own later steps, which it sends itself.
class FileStoreRewriting {
 public:
  virtual ~FileStoreRewriting() = default;
  /// Writes again this node's bytes of the blocks a commit left the other
  /// node's copy of, as noted when the commit's metadata came.
  virtual void LayAgainOverTheirs(FileId file) = 0;
};

/// Lock ranges, all keyed by the live file: a data write locks its block
/// range, a metadata-only change the metadata block, a truncation, a
/// deletion and every change of the end of the file the whole file. Reads
/// take no lock: a read beside a write of the same blocks sees each block
/// before or after the write and keeps the size it read at its start.
class FileStoreActor
    : public CallableActor<FileStoreBase, TimeSync, FileNodeManagerBase, FileNodeManagerInternal, MetaStoreObserver,
                           ResolutionStrategy, Config::ConfigObserver, MetaStoreEvictionObserver,
                           MemCacheControlSlots, PrefetcherControlSlots, BlockStore::Fetcher, FileStoreRewriting> {
 public:
  struct Params {
    /// The nearest block-pipeline stage below the file store.
    ActorRef downstream;
    /// The client metadata-store actor.
    ActorRef metaStore;
    uint32_t nodeIndex = 0;
    /// All ones for the live kelsum, else the snapshot this actor serves.
    uint32_t snapshotId = FileStore::kNoSnapshot;
    /// Makes the clock of the time provider that gives tiering its day.
    MonotonicClockFactory clockFactory = CreateMonotonicClock;
    /// The time-sync actor whose hub-time samples that provider follows;
    /// null: there is none, the provider keeps the local clock.
    ActorRef timeSync;
    /// FileStore::Settings::borrowWrittenBytes: true only when the crypto
    /// store, with nothing but the compressor between, is below.
    bool borrowWrittenBytes = false;
  };

  /// Builds no block stage and sends nothing; the actor serves calls once
  /// OnStart has run.
  explicit FileStoreActor(const Params& params);
  ~FileStoreActor() override;

  /// Builds the memory cache and the prefetcher over it, follows the object
  /// scheduler and the data cache (when they exist), registers for the
  /// "FileStore" settings of "ClientConfigManager", builds the file store
  /// and registers with the time-sync actor and the metadata store. A failed
  /// step ends the start with its exception.
  void OnStart() override;
  /// Ends every registration of the start, releases the file store and its
  /// helpers, waits for the prefetcher's fetches, releases the prefetcher
  /// and switches the memory cache off.
  void OnStop() override;

  /// The key-value helpers, the tiering data builder, the file node manager
  /// and the file store over them, for the kelsum's version.
  std::unique_ptr<FileStore> BuildFileStore(const FileStore::Settings& settings);

  // FileStoreBase. Errors of the file store and of the stages below reach the
  // caller unchanged.
  MemRange Get(const INodeId& id, BasicMutableBuffer* buffer, uint64_t offset, const SecureString& key,
               const RequestOptions& options) override;
  /// Shares the memory cache's blocks and those fetched for the read: the
  /// actor copies nothing.
  SharedBytes GetShared(const INodeId& id, uint64_t offset, uint64_t length, const SecureString& key,
                        const RequestOptions& options) override;
  PutOutcome Put(const INodeId& id, MemRange data, uint64_t offset, const SecureString& key,
                 const RequestOptions& options) override;
  /// Also FileNodeManagerBase::Delete. An unknown file is no error; the
  /// file's cached node metadata is dropped on every path.
  void Delete(const FileId& id) override;
  /// Takes the whole-file lock before it reads the size, so the choice
  /// between truncation and extension sees every write that came before.
  void SetEndOfFile(const INodeId& id, uint64_t size, const SecureString& key) override;
  void SetUpdateTime(const INodeId& id, uint64_t time, const SecureString& key) override;
  void FlushAll() override;
  void Flush(const VecINodeIds& ids) override;

  // FileNodeManagerBase, through the file store.
  bool GetFileMetadata(const INodeId& id, FileMetadata* out) override;
  void Create(const FileId& id) override;
  void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                          const ObjectLayout::BasePointer& basePointer) override;
  /// Also drops the files' blocks in the memory cache.
  void InvalidateCache(const VecINodeIds& ids) override;
  void UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  void UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  void ClearLocalMetadata() override;
  bool IsCached(const INodeId& id) override;

  // FileNodeManagerInternal.
  FsEntryState::RemoteData GetRemoteUploadState(const FileId& id) override;
  /// Also waits for this node's bytes that a merge of layouts has this
  /// actor write again.
  void AwaitAllPendingInvalidates() override;
  bool HoldsWritesNotWrittenBack(const FileId& id) override;
  void DiscardLocalChanges(const VecINodeIds& ids) override;
  void DropLocalRecords(const VecINodeIds& ids) override;

  // TimeSync: the tiering time provider follows the sample.
  void OnHubTimeInfo(const HubTimeInfo& sample) override;

  // MetaStoreObserver: another node's change of a file's metadata drops the
  // file's cached node metadata, and a change of its main record also its
  // blocks in the memory cache; once the root that settled a conflict on
  // the record has come in, this node's bytes of the blocks where it kept
  // the other node's copy are written again on top where the two changes
  // lie apart, and this node's change is dropped where they do not.
  void OnRemoteUpdates(MetaStoreObserver::MetaStoreTransaction transaction) override;

  // ResolutionStrategy, through the file nodes' conflict strategy; the keys
  // it resolves are given at registration.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  ResolutionStrategy::KeyFilter GetKeyFilter() override;

  // Config::ConfigObserver: "StuckStateInterval" (seconds) and the memory
  // cache's settings; nothing unless the actor runs.
  void OnConfigChanged(const Config::SettingList& settings) override;

  // MetaStoreEvictionObserver: the evicted records of a node drop the
  // node's cached metadata; its blocks stay in the memory cache.
  void OnRangeEvicted(const TupleRange& range) override;

  // FileStoreRewriting.
  void LayAgainOverTheirs(FileId file) override;

  // MemCacheControl, through the memory cache.
  BlockStore::MemCachePerformance GetMemCachePerformance() override;
  void SetMemCacheEnabled(bool enable) override;

  // PrefetcherControl, through the prefetcher; it prefetches only while both
  // its own switch and the data cache's are on.
  BlockStore::PrefetcherInfo GetInfo() override;
  void SetPrefetcherEnabled(bool enabled) override;
  bool IsEnabled() override;
  void SetCacheAvailable(bool available) override;
  void SetFileSystemActor(ActorRef fileSystem) override;
  BlockStore::PrefetcherPerformance GetPrefetcherPerformance() override;
  void SetMaxPrefetchRequests(uint32_t requests) override;

  // Fetcher: the prefetcher's reads, run as calls of their own.
  void Fetch(const BlockStore::GetRequest& request, BlockStore::Fetcher::Callback callback) override;
  void FetchAsync(const BlockStore::GetRequest& request, BlockStore::Fetcher::Callback callback) override;

  // The steps of the operations; those named Await... suspend.
  MemRange AwaitGetUnguarded(const INodeId& id, uint64_t offset, const SecureString& key,
                             const RequestOptions& options, BasicMutableBuffer* buffer);
  BlockVector AwaitGetPartialBoundaryBlocks(const INodeId& id, const OffsetInterval& interval,
                                            const SecureString& key, const RequestOptions& options);
  /// Sends the requests one after the other and keeps the first block of
  /// every answer that has one.
  BlockVector AwaitFetchBlocks(const INodeId& id, const FileStore::GetRequestPtrs& requests);
  PutOutcome AwaitPut(const INodeId& id, MemRange data, uint64_t offset, const SecureString& key,
                      const RequestOptions& options);
  PutOutcome AwaitPutUnguarded(const INodeId& id, MemRange data, const SecureString& key,
                               const RequestOptions& options, const OffsetInterval& interval);
  PutOutcome AwaitExtend(const INodeId& id, uint64_t offset, const SecureString& key, const RequestOptions& options);
  PutOutcome AwaitExtendUnguarded(const INodeId& id, uint64_t offset, const SecureString& key,
                                  const RequestOptions& options);
  void AwaitSetUpdateTimeUnguarded(const INodeId& id, uint64_t time, const SecureString& key);
  void AwaitTruncateUnguarded(const INodeId& id, uint64_t size, uint64_t creationTime, const SecureString& key);

 private:
  /// This node's bytes of a file, to be written again over another node's
  /// version of its blocks where the two changes lie apart.
  struct Rewrite {
    std::vector<std::pair<uint64_t, std::string>> pieces;
    SecureString key;
    /// The root the rewrite waits for: the merge, or the other node's root
    /// where the conflict kept that whole.
    ObjectLayout::Pointer merged;
    /// The blocks the other node's version changed since the one this
    /// node's change began on.
    std::vector<BlockInterval> changed{BlockInterval{0, 0xFFFFFFFF}};
    /// What the ranges held before this node's writes, and whether it cut
    /// the file, as noted with the pieces: their record may end meanwhile
    /// (the hub takes a change the conflict replaced as sent).
    WrittenRanges::Known known;
    bool cut = false;
  };

  /// The layout merger of the file nodes' conflict strategy: the merge of
  /// two layouts whose changes lie in blocks apart, the ranges' bytes noted
  /// for the rewrite; the empty pointer, so that the strategy keeps one
  /// side whole, where the other node changed blocks of this node's unsent
  /// ranges or this node cut the file. Those ranges' bytes are noted then
  /// too: once the other node's root comes in, they go on top where the
  /// bytes of the two changes lie apart (AwaitLayAgain).
  ObjectLayout::Pointer MergeLayouts(const FileId& file, const ObjectLayout::Pointer& ours,
                                     const ObjectLayout::Pointer& theirs);
  /// The blocks `to` changed since `from` (see
  /// BlockStore::LayoutMerging::BlocksChanged); every block without a log
  /// store to tell.
  std::vector<BlockInterval> AwaitBlocksChanged(const FileId& file, const ObjectLayout::Pointer& from,
                                                const ObjectLayout::Pointer& to);
  /// The file's written ranges the hub may not hold, as read now.
  Rewrite ReadUnsentRanges(const FileId& file);
  /// What the file holds of the ranges, as read now.
  Rewrite ReadRanges(const FileId& file, WrittenRanges::Taken taken);
  /// The blocks the rewrite's pieces lie in, ascending and disjoint.
  std::vector<BlockStore::BlockInterval> BlocksOf(const Rewrite& rewrite) const;
  /// The rewrite noted for the file, once the update of its record brings
  /// the merged root; another root drops it (the merge did not hold, and a
  /// conflict that stays makes a merge of its own). Whether it was written.
  bool AwaitRewrite(const FileId& file, const MetaStoreRemoteUpdate& update);
  /// Whether a record that came in names a root other than the one it
  /// replaced: the same root again (this node's own change, a change of
  /// other fields) changed no block.
  bool RootChanged(const MetaStoreRemoteUpdate& update) const;
  /// Another node's root of the file came in and was taken without a
  /// conflict while this node's writes of the file still wait in the data
  /// cache: their pages hold the other node's old bytes of the blocks, and
  /// written back they would undo its change of them. The pages go, and
  /// this node's ranges are written again over the new root.
  void AwaitRebase(const FileId& file, const MetaStoreRemoteUpdate& update);
  /// Writes the rewrite's pieces, and on top this node's fresh ranges as
  /// read now, again over the blocks below, whose pages go first, where the
  /// change they make and the other node's version below lie apart: that
  /// version holds at the ranges what this node's change found there, and
  /// neither cut the file. Otherwise the other node's version stays whole:
  /// this node's change of the file is dropped (AwaitGiveWay).
  void AwaitLayAgain(const FileId& file, Rewrite rewrite);
  /// Whether a piece of the rewrite lies in a block the other node's
  /// version changed.
  bool Meets(const Rewrite& rewrite) const;
  /// The bytes of [offset, offset + length) in the blocks the rewrite's
  /// other version changed.
  std::vector<OffsetInterval> PartsInChangedBlocks(const Rewrite& rewrite, uint64_t offset, uint64_t length) const;
  /// Whether the other node's version, which the file holds below the
  /// dropped pages now, left the rewrite's pieces alone in the blocks it
  /// changed (WrittenRanges::Agrees).
  bool AwaitLeftAlone(const FileId& file, const Rewrite& rewrite);
  /// Drops this node's change of the file that the hub does not hold, so
  /// that the other node's version it met stays whole; a flush under a
  /// lock then fails, since its change did not reach the hub.
  void AwaitGiveWay(const FileId& file);
  /// What DiscardLocalChanges drops, once no rewrite of the files is under
  /// way but the caller's own.
  void AwaitDropLocalChanges(const VecINodeIds& ids);
  /// A rewrite of the file failed (`over`: what it was to go on top of):
  /// its pages may be gone, and this node's bytes are not at the hub. The
  /// file counts as holding writes not written back, so that a flush under
  /// a lock fails, until what this node wrote of it is dropped.
  void NoteRewriteFailed(const FileId& file, const char* over, const std::exception& error);
  /// A write-back of the file committed over another node's root and kept
  /// that node's copy of the blocks `left`, which this node wrote too: its
  /// ranges of them not at the hub are read now, while the data cache still
  /// holds them, and written again on top once the write-back has ended.
  void AwaitNoteBlocksLeftTheirs(const FileId& file, const std::vector<BlockStore::BlockInterval>& left);
  /// Counts a rewrite of the file under way until the guard ends; the
  /// file's reads wait for it meanwhile.
  ScopedAction BeginRewrite(const FileId& file);
  /// Returns once no rewrite of the file is under way: a read between the
  /// drop of its pages and the rewrite would miss this node's bytes.
  void AwaitRewriteOf(const INodeId& id);
  /// Returns once every message of remote updates that the metadata store
  /// had meant for this store when the call began has begun here, and none
  /// that names the file is still being worked through. The metadata store
  /// tells its observers after its commit, while its readers meet the new
  /// records at once: a program that took another node's version of a file
  /// (an open, a listing, a sync) would otherwise write over the pages of
  /// the version before a change that the notice, once it comes, takes for
  /// one made on that version, and drops where it meets the other's.
  void AwaitRemoteUpdatesTaken(const FileId& file);
  /// Returns once the data cache has dropped the file's clean pages of
  /// blocks whose version its layout no longer names.
  void AwaitCachedPagesChecked(const FileId& file);
  /// Notes, once, the files whose pages the data cache holds dirty when it
  /// is open to this actor first: a former run of this node left them.
  void AwaitNoteFormerRunPages(const ActorRef& cache);
  /// Another node's root of a file came in before the pages a former run of
  /// this node left dirty went back. Which bytes of them the former run
  /// wrote is known no more, so they cannot go on top of that root; written
  /// back whole they would undo the other node's change of their blocks.
  /// They go, and the file reads as the hub holds it.
  void AwaitDropFormerRunPages(const FileId& file, const MetaStoreRemoteUpdate& update);
  void RegisterStageEvents();
  void DeregisterStageEvents();
  Config::SettingList RegisterForSettings();
  void RegisterWithMetaStore();
  void DeregisterFromMetaStore();
  std::shared_ptr<EventHandlerBase<const HubTimeInfo&>> MakeHubTimeHandler() const;
  std::shared_ptr<EventHandlerBase<unsigned int>> MakeWindowHandler() const;
  std::shared_ptr<EventHandlerBase<bool>> MakeCacheStateHandler() const;

  // Set in the constructor, then read-only.
  ActorRef downstream_;
  ActorRef metaStore_;
  uint32_t nodeIndex_;
  uint32_t snapshotId_;
  uint64_t blockSize_;
  ActorRef timeSync_;
  const bool borrowWrittenBytes_;
  // Owner actor only; the stages, the helpers and the file store live from
  // the start to the stop.
  // The prefetcher holds the memory cache and goes first.
  std::unique_ptr<BlockStore::MemCacheBlockStore> memCache_;
  std::unique_ptr<BlockStore::BlockStorePrefetcher> prefetcher_;
  BlockStore::ObjectLockTable objectLocks_{this};
  EventTracer* tracer_ = nullptr;
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layoutHelper_;
  std::unique_ptr<FileMetadataKvHelperBase> fileMetadataHelper_;
  std::shared_ptr<NodeKvHelper> nodeHelper_;
  std::unique_ptr<ResolutionStrategy> conflicts_;
  // 0: not registered.
  uint32_t observerId_ = 0;
  /// The messages of remote updates meant for this store; null where the
  /// metadata store keeps no count.
  std::shared_ptr<const MetaStoreObserverProgress> updatesMeant_;
  /// The messages of remote updates begun so far, and the files those still
  /// being worked through name, once per message.
  uint64_t updatesBegun_ = 0;
  std::multiset<FileId> filesUpdated_;
  /// Set as each begins and as each ends.
  std::unique_ptr<ActorEvent> updatesEnded_;
  uint32_t resolutionId_ = 0;
  uint32_t evictionId_ = 0;
  std::shared_ptr<SystemTimeProvider> tieringTimeProvider_;
  std::unique_ptr<FileStore> fileStore_;
  WrittenRanges writtenRanges_;
  /// Only a format whose conflicts merge layouts block by block lays the
  /// written ranges again; the others keep none.
  bool keepsWrittenRanges_ = false;
  /// The log store that tells which blocks the file's commits carried
  /// (BlockStore::LayoutMerging::TakeCommittedBlocks); null where it is not
  /// told, and every fresh range counts as carried by a commit.
  ActorRef logStore_;
  std::map<FileId, Rewrite> rewrites_;
  uint32_t rewritesUnderWay_ = 0;
  /// The files of the rewrites under way, once per rewrite.
  std::multiset<FileId> filesRewritten_;
  /// The files of the writes under way, once per write, from before they
  /// read the blocks around their bytes until their ranges are noted.
  std::multiset<FileId> filesWritten_;
  /// Files whose changes were dropped and whose local record goes next
  /// (DropLocalRecords), unless a write makes it its own first.
  std::set<FileId> localRecordsToDrop_;
  /// Set while no rewrite is under way.
  std::unique_ptr<ActorEvent> rewritesDone_;
  /// The rewrites noted by AwaitNoteBlocksLeftTheirs, each counted as under
  /// way until it has been written.
  struct LayAgain {
    Rewrite rewrite;
    ScopedAction underWay;
  };
  std::map<FileId, LayAgain> laidAgain_;
  /// The files a rewrite failed of (NoteRewriteFailed), until their local
  /// changes are dropped or they are deleted.
  std::set<FileId> filesNotLaidAgain_;
  /// The files whose change gave way to another node's (AwaitGiveWay),
  /// until this node writes them again, drops their local changes or
  /// deletes them.
  std::set<FileId> filesGivenWay_;
  /// Per file, the data cache's page time of this node's last write of each
  /// block, until a commit carries that page.
  std::map<FileId, std::map<uint32_t, uint64_t>> pageTimesWritten_;
  /// The files whose pages a former run left dirty, until they go back or
  /// go; noted once.
  std::set<FileId> formerRunPages_;
  bool formerRunPagesNoted_ = false;
  /// Set while the note is not under way.
  std::unique_ptr<ActorEvent> formerRunPagesKnown_;
};

}  // namespace FileStore

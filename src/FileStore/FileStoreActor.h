// The actor of the file store: it sits between the file-system actor and the
// block pipeline, owns the first two block stages (the prefetcher in front of
// the memory cache), orders one file's writes with block-range locks and
// keeps each file's metadata through the file store it builds at start.
// Every operation runs as a call on the actor's worker and suspends, without
// blocking the worker, whenever it awaits a block stage or a lock; several
// operations can therefore be under way at once, interleaved at those points.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/ActorRef.h"
#include "Actors/CallableActor.h"
#include "BlockStore/Common/ObjectLockTable.h"
#include "FileStore/FileNodeManagerInternal.h"
#include "FileStore/FileStore.h"
#include "FileStore/FileStoreBase.h"
#include "Metadata/FileNodeManager.h"

class EventTracer;
class FileMetadataKvHelperBase;
class NodeKvHelper;
class SystemTimeProvider;
namespace ObjectLayout {
class LayoutKvHelperBase;
}
namespace BlockStore {
class BlockStorePrefetcher;
class MemCacheBlockStore;
}  // namespace BlockStore

namespace FileStore {

/// Lock ranges, all keyed by the live file: a data write locks its block
/// range, a metadata-only change the metadata block, a truncation, a
/// deletion and every change of the end of the file the whole file. Reads
/// take no lock: a read beside a write of the same blocks sees each block
/// before or after the write and keeps the size it read at its start.
class FileStoreActor : public CallableActor<FileStoreBase, FileNodeManagerBase, FileNodeManagerInternal> {
 public:
  struct Params {
    /// The nearest block-pipeline stage below the file store.
    ActorRef downstream;
    /// The client metadata-store actor.
    ActorRef metaStore;
    uint32_t nodeIndex = 0;
    /// All ones for the live kelsum, else the snapshot this actor serves.
    uint32_t snapshotId = FileStore::kNoSnapshot;
  };

  /// Builds no block stage and sends nothing; the actor serves calls once
  /// OnStart has run.
  explicit FileStoreActor(const Params& params);
  ~FileStoreActor() override;

  /// Builds the memory cache, the prefetcher over it and the file store.
  void OnStart() override;
  /// Waits for the prefetcher's fetches, then releases the file store and
  /// the stages and switches the memory cache off.
  void OnStop() override;

  /// The key-value helpers, the tiering data builder, the file node manager
  /// and the file store over them, for the kelsum's version.
  std::unique_ptr<FileStore> BuildFileStore(const FileStore::Settings& settings);

  // FileStoreBase. Errors of the file store and of the stages below reach the
  // caller unchanged.
  MemRange Get(const INodeId& id, BasicMutableBuffer* buffer, uint64_t offset, const SecureString& key,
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
  void AwaitAllPendingInvalidates() override;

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
  // Set in the constructor, then read-only.
  ActorRef downstream_;
  ActorRef metaStore_;
  uint32_t nodeIndex_;
  uint32_t snapshotId_;
  uint64_t blockSize_;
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
  std::shared_ptr<SystemTimeProvider> tieringTimeProvider_;
  std::unique_ptr<FileStore> fileStore_;
};

}  // namespace FileStore

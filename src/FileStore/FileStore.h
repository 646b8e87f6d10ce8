// The synchronous core of the file store: it maps a byte range of a file onto
// the file's fixed-size blocks, prepares the block requests that the file
// store's actor sends down the block pipeline, assembles the bytes of a read
// from the blocks that come back, and keeps each file's metadata (size,
// times, tiering data) through the file node manager. It never waits and
// never sends anything itself: the actor does the sending, awaiting and
// locking, and calls this object in fixed sequences:
//   read:       PrepareGetRequest, ProcessCachedBlocks / ProcessFetchedBlocks, FinishGet
//   write:      PrepareBoundaryBlockRequests, PreparePutWithBlocksOperation, UpdateLocalMetadata
//   truncation: CreateTruncateGetRequest, PrepareTruncateOperation, CommitTruncation
// Block i holds the bytes [i * block size, (i + 1) * block size); a block may
// hold fewer bytes, and bytes that no block holds read as zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "BlockStore/Common/BlockRequests.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Buffers/SharedBytes.h"
#include "Common/FileId/FileId.h"
#include "FileStore/FileStoreTypes.h"
#include "FileSystem/Interface/FsEntryState.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "ObjectLayout/Pointers.h"
#include "Platform/SecureString.h"

class SyncFileNodeManager;
class TieringDataBuilderBase;

namespace FileStore {

/// Used only from its actor's calls, one at a time; holds no lock. Errors
/// are thrown wrapped with their throw site; nothing is caught here, and a
/// failed operation changes no stored state.
class FileStore {
 public:
  struct Settings {
    /// "StuckStateInterval" of the group "FileStore", in nanoseconds.
    uint64_t stuckStateInterval = 0;
    /// The stages below replace or copy every block of a write before they
    /// pass it on or keep it (the crypto store is among them): a block the
    /// write covers from its start then borrows the written bytes
    /// (BlockBuffer::Borrow) instead of a copy of them.
    bool borrowWrittenBytes = false;
  };

  struct PreparedPutOperation {
    FileMetadataOperation operation;
    BlockStore::PutRequest request;
  };
  struct PreparedGetOperation {
    FileMetadataOperation operation;
    std::optional<BlockStore::GetRequest> request;
  };
  struct PreparedTruncateOperation {
    FileMetadataOperation operation;
    BlockStore::TruncateRequest request;
  };
  using GetRequestPtrs = std::vector<std::shared_ptr<BlockStore::GetRequest>>;

  static constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;
  /// The largest id of a data block; 0xFFFFFFFE is the metadata block.
  static constexpr uint32_t kLastDataBlock = 0xFFFFFFFD;

  /// Returns once no call is inside the file-node manager any more (see
  /// SyncFileNodeManager::AwaitCallsUnderWay).
  void AwaitCallsUnderWay();

  /// Takes the node manager; the block size is the block-buffer pool's at
  /// this moment and stays fixed.
  FileStore(std::unique_ptr<SyncFileNodeManager> nodeManager,
            std::shared_ptr<TieringDataBuilderBase> tieringDataBuilder, const Settings& settings, uint32_t nodeIndex,
            uint32_t snapshotId);
  virtual ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // ---- Metadata: straight to the node manager -------------------------------
  bool GetMetadata(const INodeId& id, FileMetadata* metadata) const;
  void UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation);
  void UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation);
  void ClearLocalMetadata();
  void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                          const ObjectLayout::BasePointer& basePointer);
  void Create(const FileId& id);
  void Delete(const FileId& id);
  void InvalidateCache(const VecINodeIds& ids);
  void DiscardLocalChanges(const VecINodeIds& ids);
  /// SyncFileNodeManager::DropLocalRecord.
  void DropLocalRecord(const FileId& id);
  bool IsCached(const INodeId& id);

  /// The file's size; 0 for a file without metadata unless mustExist, which
  /// throws InvalidKeyException "Invalid key." then.
  virtual uint64_t GetFileSize(const INodeId& id, bool mustExist) const;
  /// 0 while no other node's local record of the file exists; else 2 when
  /// the newest update of the file is in the past by more than the
  /// stuck-state interval, 1 otherwise.
  FsEntryState::RemoteData GetRemoteUploadState(const INodeId& id);
  void SetStuckStateInterval(uint64_t nanoseconds) { stuckStateInterval_ = nanoseconds; }
  uint64_t GetStuckStateInterval() const { return stuckStateInterval_; }

  // ---- Block arithmetic --------------------------------------------------------
  /// {begin / blockSize, end rounded up}; a value above 0xFFFFFFFF throws
  /// FileTooBigException "File size limit exceeded.".
  static BlockInterval ToBlockRangeChecked(const OffsetInterval& interval, uint64_t blockSize);
  /// FileTooBigException "File size limit exceeded." above 0xFFFFFFFD.
  static void CheckBlockId(uint32_t id);
  /// {0, 0} for an interval ending at 0; else checked so that both the first
  /// and the last block are data blocks.
  BlockInterval ToBlockRange(const OffsetInterval& interval) const;
  uint64_t GetBlockSize() const { return blockSize_; }
  /// Throws boost::numeric::positive_overflow past 32 bits.
  uint32_t BlockIndex(uint64_t offset) const;
  uint64_t BlockOffset(uint64_t offset) const { return offset % blockSize_; }
  uint32_t SizeInBlocks(uint64_t fileSize) const;

  // ---- Writes ------------------------------------------------------------------
  /// The blocks at an end of the written bytes that keep old bytes of a
  /// file `fileSize` long: the first block when the write begins inside
  /// it, the last when the write ends inside it before the end of the
  /// file; first before last.
  std::vector<uint32_t> BoundaryBlocks(const OffsetInterval& interval, uint64_t fileSize) const;
  /// One read per block of BoundaryBlocks.
  GetRequestPtrs PrepareBoundaryBlockRequests(const INodeId& id, const OffsetInterval& interval,
                                              const SecureString& key, const RequestOptions& options);
  /// The put of the data over the boundary blocks; InvalidKeyException
  /// "Invalid key." for a file without metadata.
  PreparedPutOperation PreparePutWithBlocksOperation(const INodeId& id, const MemRange& data,
                                                     const SecureString& key, const RequestOptions& options,
                                                     const OffsetInterval& interval,
                                                     BlockVector&& boundaryBlocks) const;
  /// One block per block of the range in ascending index: a boundary block
  /// of that index moved out of the list, else an empty one.
  BlockVector PreparePutBlocks(const OffsetInterval& interval, BlockVector* boundaryBlocks) const;
  /// Copies the data into the blocks (or lends them, see
  /// Settings::borrowWrittenBytes: then `data` must outlive the request's
  /// trip down the stages) and stamps each with the change as it stands
  /// after that block; returns the change of the last block.
  FileMetadataOperation FillBlocksData(const INodeId& id, const OffsetInterval& interval, const MemRange& data,
                                       const FileMetadata& metadata, BlockVector* blocks) const;
  /// A write of no bytes: the size becomes max(size, offset). A file without
  /// metadata is prepared as one of size 0 created now.
  PreparedPutOperation PrepareExtendOperation(const INodeId& id, uint64_t offset, const SecureString& key,
                                              const RequestOptions& options);
  /// InvalidKeyException "Invalid key." for a file without metadata.
  FileMetadataOperation CreateTimeUpdateMetadataOp(const INodeId& id, uint64_t time) const;
  PreparedPutOperation PrepareTimeUpdateOperation(const INodeId& id, uint64_t time, const SecureString& key);

  // ---- Truncation --------------------------------------------------------------
  /// The read of the block that becomes the last one; none when the new size
  /// is a multiple of the block size.
  std::optional<BlockStore::GetRequest> CreateTruncateGetRequest(const INodeId& id, uint64_t newSize,
                                                                 const SecureString& key);
  /// The truncate request's single block is the new last block, cut to the
  /// new size from the first fetched block when there is one.
  PreparedTruncateOperation PrepareTruncateOperation(const INodeId& id, uint64_t newSize, uint64_t creationTime,
                                                     const SecureString& key, BlockVector* fetchedBlocks);
  /// The new size goes to the global metadata with the truncate mark.
  void CommitTruncation(const INodeId& id, FileMetadataOperation operation);

  // ---- Reads -------------------------------------------------------------------
  /// The metadata is looked up when none is given: InvalidKeyException
  /// "Invalid key." for a file without it. The operation is the file's
  /// metadata as it stood when the read began.
  PreparedGetOperation PrepareGetRequest(const INodeId& id, uint64_t offset, size_t length, const SecureString& key,
                                         const RequestOptions& options, std::optional<FileMetadata> metadata) const;
  /// None for an empty range. A snapshot store refuses Pin with
  /// InvalidArgumentException "Pinning not supported for snapshots".
  std::optional<BlockStore::GetRequest> CreateGetRequest(const INodeId& id, const SecureString& key,
                                                         const RequestOptions& options, uint64_t fileSize,
                                                         const BlockInterval& range) const;
  /// Copies the cached run of blocks from the interval's first block into
  /// the start of `out`.
  void ProcessCachedBlocks(const BlockConstPointerVector& cached, const OffsetInterval& interval,
                           BasicMutableBuffer* out) const;
  void ProcessFetchedBlocks(uint64_t fileSize, uint64_t offset, uint32_t firstFetchedBlock,
                            const BlockConstPointerVector& fetched, BasicMutableBuffer* out);
  /// Copies the part of the interval from the first fetched block on into
  /// its place in `out`.
  void ConcatFetchedRange(const OffsetInterval& interval, uint32_t firstFetchedBlock,
                          const BlockConstPointerVector& blocks, BasicMutableBuffer* out) const;
  /// Copies the interval's bytes from the blocks into `out`; a missing block,
  /// and the part of a block beyond its data, read as zeros.
  void CopyFromBlocks(const OffsetInterval& interval, const BlockConstPointerVector& blocks,
                      BasicMutableBuffer* out) const;
  /// The interval's bytes as shared views into the blocks, zeros where
  /// CopyFromBlocks writes zeros.
  SharedBytes ShareFromBlocks(const OffsetInterval& interval, const SharedBlockVector& blocks) const;
  /// The bytes read: `out`'s data up to the end of the file. A non-empty read
  /// may raise the file's last-access day.
  MemRange FinishGet(const INodeId& id, uint64_t offset, BasicMutableBuffer* out, FileMetadataOperation operation);
  /// On the live kelsum, raises the last-access day in the global metadata
  /// when the recorded one is older than a read's now.
  void RefreshTieringData(const INodeId& id, FileMetadataOperation* operation);

 private:
  FileMetadataOperation MakeWriteOperation(uint64_t createTime, uint64_t blockSize, uint64_t fileSize) const;
  BlockStore::PutRequest MakePutRequest(const INodeId& id, const SecureString& key, const RequestOptions& options,
                                        BlockVector&& blocks) const;

  // Set in the constructor, then read-only.
  uint32_t nodeIndex_;
  uint32_t snapshotId_;
  uint64_t blockSize_;
  std::unique_ptr<SyncFileNodeManager> nodeManager_;
  // Owner actor only.
  uint64_t stuckStateInterval_;
  const bool borrowWrittenBytes_;
  std::shared_ptr<TieringDataBuilderBase> tieringDataBuilder_;
};

}  // namespace FileStore

// The file store of the in-memory kelsum client ("memfs"): file contents live
// in process memory, in fixed-size chunks per file, in place of the file
// store's actor and its whole block pipeline. Nothing is written to a cache,
// to object storage or to the metadata store, and everything is lost with
// the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "Actors/CallableActor.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileStore/FileNodeManagerInternal.h"
#include "FileStore/FileStoreActor.h"
#include "FileStore/FileStoreBase.h"
#include "Metadata/FileNodeManager.h"

class FileMetadataKvHelperBase;
class NodeKvHelper;
namespace ObjectLayout {
class LayoutKvHelperBase;
}  // namespace ObjectLayout

namespace FileStore {

/// An actor: its operations run one at a time on its worker and take no
/// lock. A file holds a chunk, of the full chunk size, only where bytes were
/// written: a hole (a write far past the end, a larger end of file) costs no
/// memory, and a chunk that is absent reads as zeros. Every byte below the
/// size was written or reads as zero; a file of size s holds no chunk at or
/// past ceil(s / chunk size), and the bytes of its last chunk past the size
/// are zero, so moving the end up needs no work.
class MemFileStore : public CallableActor<FileStoreBase, FileNodeManagerBase, FileNodeManagerInternal,
                                          MemCacheControlSlots, PrefetcherControlSlots> {
 public:
  struct File {
    FileMetadata metadata;
    /// Chunk i, when present, holds the bytes [i * chunk size, (i + 1) *
    /// chunk size).
    std::map<uint64_t, MutableBuffer> chunks;
  };

  /// One write: `length` bytes at `offset` of the file `id`.
  struct Segment {
    INodeId id;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  explicit MemFileStore(uint64_t chunkSize);
  /// Also keeps each file's metadata record in the kelsum's metadata store
  /// `metaStore`, as node `nodeIndex` writes it, where listings of
  /// directories read the sizes and times of their files.
  MemFileStore(uint64_t chunkSize, ActorRef metaStore, uint32_t nodeIndex);
  ~MemFileStore() override;

  /// Builds the writer of the metadata records, when there is a store.
  void OnStart() override;
  void OnStop() override;

  /// The write behind Put. An unknown file throws InvalidKeyException
  /// "Invalid key.", a range past 2^64 - 1 InvalidArgumentException
  /// "Invalid argument"; either leaves the store unchanged.
  void WriteSegment(MemRange data, const Segment& segment);

  // FileStoreBase. The key and the options are not used.
  /// InvalidKeyException "Invalid key." for an unknown file.
  MemRange Get(const INodeId& id, BasicMutableBuffer* buffer, uint64_t offset, const SecureString& key,
               const RequestOptions& options) override;
  /// A copy of the bytes read: writes change a file's chunks in place.
  SharedBytes GetShared(const INodeId& id, uint64_t offset, uint64_t length, const SecureString& key,
                        const RequestOptions& options) override;
  /// Always NoPin.
  PutOutcome Put(const INodeId& id, MemRange data, uint64_t offset, const SecureString& key,
                 const RequestOptions& options) override;
  /// Also FileNodeManagerBase::Delete; an unknown file is no error.
  void Delete(const FileId& id) override;
  /// Creates an unknown file; bytes between the old and the new size read
  /// as zeros and take no memory.
  void SetEndOfFile(const INodeId& id, uint64_t size, const SecureString& key) override;
  /// InvalidKeyException "Invalid key." for an unknown file.
  void SetUpdateTime(const INodeId& id, uint64_t time, const SecureString& key) override;
  void FlushAll() override;
  void Flush(const VecINodeIds& ids) override;

  // FileNodeManagerBase.
  bool GetFileMetadata(const INodeId& id, FileMetadata* out) override;
  /// A new empty file; an existing file stays as it is, bytes and all.
  void Create(const FileId& id) override;
  /// NotImplementedException "This operation is not implemented.".
  void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                          const ObjectLayout::BasePointer& basePointer) override;
  void InvalidateCache(const VecINodeIds& ids) override;
  void UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  void UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  void ClearLocalMetadata() override;
  /// Always false.
  bool IsCached(const INodeId& id) override;

  // FileNodeManagerInternal.
  /// Always 0: no other node uploads this store's files.
  FsEntryState::RemoteData GetRemoteUploadState(const FileId& id) override;
  void AwaitAllPendingInvalidates() override;
  /// Always false: the store writes every change through at once.
  bool HoldsWritesNotWrittenBack(const FileId& id) override;
  /// Nothing to forget: the store writes every change through at once.
  void DiscardLocalChanges(const VecINodeIds& ids) override;
  void DropLocalRecords(const VecINodeIds& ids) override;

  // The controls of the stages the file system switches with its mounts:
  // this store has neither a memory cache nor a prefetcher, so there is
  // nothing to switch and nothing to report.
  BlockStore::MemCachePerformance GetMemCachePerformance() override { return {}; }
  void SetMemCacheEnabled(bool /*enable*/) override {}
  BlockStore::PrefetcherInfo GetInfo() override { return {}; }
  void SetPrefetcherEnabled(bool /*enabled*/) override {}
  bool IsEnabled() override { return false; }
  void SetCacheAvailable(bool /*available*/) override {}
  void SetFileSystemActor(ActorRef /*fileSystem*/) override {}
  BlockStore::PrefetcherPerformance GetPrefetcherPerformance() override { return {}; }
  void SetMaxPrefetchRequests(uint32_t /*requests*/) override {}

 private:
  /// The file, or InvalidKeyException "Invalid key.".
  std::shared_ptr<File> FindOrThrow(const INodeId& id) const;
  /// The file, made new when the id has none.
  std::shared_ptr<File> FindOrCreate(const INodeId& id);
  /// Drops the chunks at and past ceil(size / chunk size) and zeroes the
  /// bytes of the last one kept past `size`.
  void CutChunks(File* file, uint64_t size) const;
  /// Makes the chunks of the bytes [offset, offset + length) that are
  /// absent, zeroed; an allocation failure leaves the file as it was.
  void AddChunks(File* file, uint64_t offset, uint64_t length) const;
  /// Copies into the bytes [offset, offset + length), whose chunks exist.
  void WriteBytes(File* file, uint64_t offset, uint64_t length, const char* source) const;

  /// The file's metadata record as it now stands, written to the metadata
  /// store when there is one; `truncate` also lowers the stored size.
  void Record(const INodeId& id, const File& file, bool truncate);
  /// Makes the stored node of a file new to this store, with the file's times.
  void RecordNew(const FileId& id, const File& file);

  // Set in the constructor, then read-only.
  uint64_t chunkSize_;
  ActorRef metaStore_;
  uint32_t nodeIndex_ = 0;
  // Owner actor only; set between OnStart and OnStop when there is a store.
  std::unique_ptr<const FileMetadataKvHelperBase> fileMetadataHelper_;
  std::unique_ptr<const NodeKvHelper> nodeHelper_;
  std::unique_ptr<const ObjectLayout::LayoutKvHelperBase> layoutHelper_;
  std::unique_ptr<FileNodeManagerBase> records_;
  // Owner actor only.
  std::map<INodeId, std::shared_ptr<File>> files_;
};

}  // namespace FileStore

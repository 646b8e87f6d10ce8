// The file node manager as the file store serves it. The file store is a
// resumable actor: while one call waits for the metadata store the next
// message starts, so two calls could interleave in the middle of a load or
// of a read-modify-write of one node's records. The wrapper makes every
// operation that loads, writes or drops the cache take turns under an actor
// mutex; the operations that only look at or prune the cache pass at once.
#pragma once

#include <memory>
#include <optional>

#include "Actors/Fwd.h"
#include "Actors/Mutex.h"
#include "Metadata/FileNodeManager.h"

/// Used by calls of its owner actor only; the mutex is not re-entrant and no
/// operation takes it twice.
class SyncFileNodeManager final : public FileNodeManagerExtended {
 public:
  /// `store` is the metadata-store actor the inner manager reaches; it is
  /// held for the wrapper's life. `owner` is the actor whose calls use it.
  SyncFileNodeManager(ActorRef store, ResumableActor* owner, std::unique_ptr<FileNodeManager> inner);
  ~SyncFileNodeManager() override;
  SyncFileNodeManager(const SyncFileNodeManager&) = delete;
  SyncFileNodeManager& operator=(const SyncFileNodeManager&) = delete;

  /// Returns once no call of the owner is inside the manager any more: a
  /// call parked in the metadata store holds the mutex until it ends. The
  /// owner's stop waits so before it destroys the manager.
  void AwaitCallsUnderWay();

  bool GetFileMetadata(const INodeId& id, FileMetadata* out) override;
  void Create(const FileId& id) override;
  void Delete(const FileId& id) override;
  void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                          const ObjectLayout::BasePointer& basePointer) override;
  void InvalidateCache(const VecINodeIds& ids) override;
  /// A truncating change throws InvalidArgumentException before the mutex
  /// is touched.
  void UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  void UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  void ClearLocalMetadata() override;
  void DiscardLocalChanges(const FileId& id);
  void DropLocalRecord(const FileId& id);
  bool IsCached(const INodeId& id) override;
  /// A cache hit without the mutex; a load under it.
  std::optional<AllMetadataRecords> GetAllMetadataRecords(const INodeId& id) override;

  FileNodeManager& Inner() { return *inner_; }

 private:
  template <typename Call>
  auto Locked(Call&& call);

  std::unique_ptr<FileNodeManager> inner_;
  ActorRef store_;
  Mutex mutex_;
};

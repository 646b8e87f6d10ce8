// The per-file metadata of a kelsum's file nodes: size, creation and update
// times and tiering data. Each node has one global record, read by every
// client, and at most one local record per client node, which holds that
// client's own values while they differ from the global one:
//   (2, id, 20)      global metadata
//   (2, id, 20, n)   local metadata of client node n
//   (2, id, 16)      base pointer of an external file (where the format has one)
// One range read loads a node's records; the loaded records of the most
// recently used nodes are cached, and every write of this manager leaves the
// cache holding what it wrote. Changes other clients make are seen only after
// InvalidateCache, ClearLocalMetadata or eviction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/LruMap.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "ObjectLayout/Pointers.h"

class EventTracer;
class FileMetadataKvHelperBase;
class NodeKvHelper;
class TieringDataBuilderBase;
class TupleKeyStore;
class TupleWriteBatch;
namespace ObjectLayout {
class LayoutKvHelperBase;
}

namespace FileStore {

/// What the file store serves of a kelsum's file nodes.
class FileNodeManagerBase {
 public:
  virtual ~FileNodeManagerBase();
  /// True when the node has metadata; then `*out` (when not null) receives
  /// the metadata in effect for this client. False leaves `*out` untouched.
  virtual bool GetFileMetadata(const INodeId& id, FileMetadata* out) = 0;
  virtual void Create(const FileId& id) = 0;
  virtual void Delete(const FileId& id) = 0;
  virtual void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                                  const ObjectLayout::BasePointer& basePointer) = 0;
  virtual void InvalidateCache(const VecINodeIds& ids) = 0;
  virtual void UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) = 0;
  virtual void UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) = 0;
  /// Forgets every cached node; no stored record changes.
  virtual void ClearLocalMetadata() = 0;
  virtual bool IsCached(const INodeId& id) = 0;
};

}  // namespace FileStore

class FileNodeManagerExtended : public FileStore::FileNodeManagerBase {
 public:
  struct LocalRecord {
    uint32_t nodeIndex = 0;
    FileMetadata metadata;

    friend bool operator==(const LocalRecord&, const LocalRecord&) = default;
  };

  /// A node's global record and its local records in key order: the unit of
  /// loading and caching. Most nodes have at most one local record, kept
  /// without a heap allocation.
  struct AllMetadataRecords {
    boost::container::small_vector<LocalRecord, 1> local;
    FileMetadata global;

    /// The first local record of the node index, or null.
    const LocalRecord* FindLocal(uint32_t nodeIndex) const;
    LocalRecord* FindLocal(uint32_t nodeIndex);
    /// Removes the first local record of the node index; later ones move up.
    void EraseLocal(uint32_t nodeIndex);

    friend bool operator==(const AllMetadataRecords&, const AllMetadataRecords&) = default;
  };

  ~FileNodeManagerExtended() override;
  /// Empty when the node has no global record.
  virtual std::optional<AllMetadataRecords> GetAllMetadataRecords(const INodeId& id) = 0;
};

/// The file node manager of kelsums from V4 on, and the base of the V3 one
/// (Metadata/V3/FileNodeManager.h). Used by its owner's actor
/// only; it takes no lock. Store calls may suspend that actor (an awaiting
/// store); each operation works on its own copy of a node's records and
/// caches that copy at its end.
class FileNodeManager : public FileNodeManagerExtended {
 public:
  struct Params {
    /// The file store's logger; null logs under "FileStore".
    const Logger* logger = nullptr;
    /// May be null; events are recorded only while it traces.
    EventTracer* tracer = nullptr;
    /// This client's node index: selects its local records.
    uint32_t nodeIndex = 0;
    uint32_t snapshotId = 0xFFFFFFFF;
    /// Not owned; they outlive the manager.
    const FileMetadataKvHelperBase* fileMetadataKvHelper = nullptr;
    /// Null for V3, whose records lie in no node range.
    const NodeKvHelper* nodeKvHelper = nullptr;
    std::shared_ptr<TieringDataBuilderBase> tieringDataBuilder;
    const ObjectLayout::LayoutKvHelperBase* layoutKvHelper = nullptr;
    uint64_t cacheSize = 4096;
  };

  FileNodeManager(const Params& params, std::shared_ptr<TupleKeyStore> store);
  ~FileNodeManager() override;
  FileNodeManager(const FileNodeManager&) = delete;
  FileNodeManager& operator=(const FileNodeManager&) = delete;

  bool GetFileMetadata(const INodeId& id, FileMetadata* out) override;
  /// A new empty file: size 0, both times now, today's tiering data.
  void Create(const FileId& id) override;
  /// Deletes this node's local record, the global record and the base
  /// pointer, each in a batch of its own; other nodes' local records stay.
  void Delete(const FileId& id) override;
  /// Writes the global record (and the base pointer of an external file);
  /// an existing global record is overwritten.
  void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                          const ObjectLayout::BasePointer& basePointer) override;
  void InvalidateCache(const VecINodeIds& ids) override;
  /// Applies the change to this node's local record (whose size never
  /// shrinks); a local record equal to the global one is deleted. A
  /// truncating change throws InvalidArgumentException before any read; a
  /// node without a global record throws InvalidKeyException.
  void UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  /// Applies the change to the global record (only a truncating change
  /// shrinks the size). A truncating change, or one that makes the global
  /// record equal this node's local record, first deletes that local record
  /// in a batch committed before the global record's.
  void UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) override;
  void ClearLocalMetadata() override;
  /// Forgets what this copy of the store holds of the node's records (the
  /// global one and every local one) without telling the hub or the other
  /// clients, and stops counting the node's records as cached, so that the
  /// next read takes the hub's: for changes of this node that must never
  /// reach the hub.
  void DiscardLocalChanges(const FileId& id);
  /// Deletes this node's local record of the file, also one the hub holds:
  /// the file reads as its global record has it, for this node too.
  void DropLocalRecord(const FileId& id);
  /// Moves a cached entry to the front.
  bool IsCached(const INodeId& id) override;
  /// The cached records, else the stored ones (then cached).
  std::optional<AllMetadataRecords> GetAllMetadataRecords(const INodeId& id) override;

  /// Add to the caller's batch.
  virtual void PersistLocal(TupleWriteBatch* batch, const FileId& id, const FileMetadata& metadata);
  virtual void PersistGlobal(TupleWriteBatch* batch, const FileId& id, const FileMetadata& metadata);
  /// Straight from the store, bypassing the cache. A global value without
  /// its metadata logs a warning and answers empty.
  virtual std::optional<AllMetadataRecords> LoadMetadata(const INodeId& id) const;

  void DeleteLocal(TupleWriteBatch* batch, const FileId& id);
  void DeleteGlobal(TupleWriteBatch* batch, const FileId& id);

  /// A copy of the cached records (moved to the front), or empty.
  std::optional<AllMetadataRecords> FindInCache(const INodeId& id);
  /// This node's local metadata, else the global metadata.
  FileMetadata GetEffectiveMetadata(const AllMetadataRecords& records) const;
  /// Throws InvalidKeyException "Invalid key." for empty records.
  void CheckExists(const INodeId& id, const std::optional<AllMetadataRecords>& records) const;
  /// From the cache, else from the store (not cached here: the updates cache
  /// what they write).
  AllMetadataRecords GetRecordsOrThrow(const INodeId& id);

  uint32_t NodeIndex() const { return nodeIndex_; }
  /// Null when the owner gave none.
  EventTracer* Tracer() const { return tracer_; }

 protected:
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch();
  void CommitBatch(std::shared_ptr<TupleWriteBatch> batch);
  Tuple MakeGlobalKey(const FileId& id) const;
  Tuple MakeLocalKey(const FileId& id) const;
  void CreateInternal(const FileId& id, const FileMetadata& metadata, const ObjectLayout::BasePointer& basePointer);
  void WriteEntryMetadataAndBasePointer(const FileId& id, const FileMetadata& metadata,
                                        const ObjectLayout::BasePointer& basePointer, TupleWriteBatch* batch);

  const Logger& Log() const { return logger_; }
  TupleKeyStore& Store() const { return *store_; }
  const FileMetadataKvHelperBase& FileMetadataHelper() const { return *fileMetadataKvHelper_; }
  uint32_t SnapshotId() const { return snapshotId_; }
  const NodeKvHelper& NodeHelper() const { return *nodeKvHelper_; }

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept { return static_cast<size_t>(id.ToInode()); }
  };

  bool Tracing() const;

  Logger logger_;
  uint32_t nodeIndex_;
  uint32_t snapshotId_;
  const FileMetadataKvHelperBase* fileMetadataKvHelper_;
  const NodeKvHelper* nodeKvHelper_;
  std::shared_ptr<TieringDataBuilderBase> tieringDataBuilder_;
  std::shared_ptr<TupleKeyStore> store_;
  const ObjectLayout::LayoutKvHelperBase* layoutKvHelper_;
  LruMapBase<FileId, AllMetadataRecords, FileIdHash> cache_;
  EventTracer* tracer_;
};

/// The file node manager of the version (Unknown: the kelsum context's) over
/// an awaiting store on the metadata-store actor `store`, used from the calls
/// of `owner`: V3::FileNodeManager below V4, FileNodeManager from V4 on.
std::unique_ptr<FileNodeManager> CreateFileNodeManager(KelsumVersion version, ActorRef store, ResumableActor* owner,
                                                       const FileNodeManager::Params& params);

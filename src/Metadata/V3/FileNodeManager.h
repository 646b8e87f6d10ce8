// The file node manager of kelsums below V4, whose file metadata lives in
// records of its own key spaces (see Metadata/KvHelpers/V3/
// FileMetadataKvHelper.h): a global record (131, id) and this client's local
// record (133, node, id), both 24 raw bytes without tiering data. Everything
// but loading, deletion and the clearing of local records is the newer
// formats' manager, which reaches the records through the helper only.
#pragma once

#include <memory>
#include <optional>

#include "Actors/Fwd.h"
#include "Metadata/FileNodeManager.h"

namespace V3 {

/// Used from its owner actor's calls only, as the newer formats' manager;
/// the store calls it makes itself await from the owner.
class FileNodeManager final : public ::FileNodeManager {
 public:
  /// `store` is the metadata-store actor, held for the manager's life;
  /// `owner` (not owned, outlives the manager) is the resumable actor whose
  /// calls use the manager. The params need no node helper, layout helper
  /// or base pointers: the format has none.
  FileNodeManager(ActorRef store, ResumableActor* owner, const Params& params);
  ~FileNodeManager() override;

  /// This node's local record and the global record, in one batch.
  void Delete(const FileId& id) override;
  /// Throws KelsumVersionException: the format has no external files.
  void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                          const ObjectLayout::BasePointer& basePointer) override;
  /// Deletes every local record of this node, one commit each, then forgets
  /// the cache. A manager reading a snapshot that finds a local record
  /// throws InvalidStateException before deleting anything.
  void ClearLocalMetadata() override;
  /// The global record and this node's local record, read at once; empty
  /// without a global record or for an id the helper refuses.
  std::optional<AllMetadataRecords> LoadMetadata(const INodeId& id) const override;

 private:
  ActorRef store_;
  ResumableActor* owner_;  // not owned
};

}  // namespace V3

// Which objects may be reclaimed after layouts changed, and which objects a
// layout references. A collection starts from one object id (the one a GC
// marker names): the object's own descriptors tell which file and block it
// belongs to, and the file's live and snapshot roots decide whether any of
// it is still reachable. Nothing is deleted here; the caller acts on the
// answer. Truncation, the one operation here that changes a layout, cuts the
// path of the last kept block into one new descriptor-only object.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/Writer/LayoutCommonHelper.h"

namespace BlockStore {

/// One object whose block data is no longer reachable.
struct CandidateObject {
  FileId logicalId;
  boost::uuids::uuid physId{};
  /// The counter of the version the block was written with.
  uint64_t version = 0;
  /// data.offset + data.size of its data pointer, in 32 bits.
  uint32_t dataEnd = 0;

  friend bool operator==(const CandidateObject&, const CandidateObject&) = default;
};

using CandidateObjectCollection = std::vector<CandidateObject>;

/// The Context of one truncation.
struct TruncateContext : Context {
  uint32_t blockCount = 0;
};

/// Static operations inside one log-store operation; the context comes last.
/// Every read parks the calling operation. Failures other than the ones
/// named are the reads' own.
class LayoutGCHelper {
 public:
  struct PointerInfo {
    ObjectLayout::Pointer pointer;
    /// The block a data pointer holds; 0xFFFFFFFF for no single block.
    uint32_t blockId = 0xFFFFFFFF;
  };

  /// One object read for collection: its leading bytes and descriptors.
  struct PhysicalObject {
    boost::uuids::uuid physId{};
    MutableBuffer buffer{0};
    ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  };

  using UuidSet = std::unordered_set<boost::uuids::uuid, boost::hash<boost::uuids::uuid>>;

  /// The object as the holder of one data block.
  static CandidateObjectCollection GetReclaimCandidatesForBlockObject(const boost::uuids::uuid& physId,
                                                                      Layout::ManagerContext* context);
  /// The object as the root of a layout (its highest-level descriptor).
  static CandidateObjectCollection GetReclaimCandidatesForDescriptorObject(const boost::uuids::uuid& physId,
                                                                           Layout::ManagerContext* context);
  /// Every object the layout rooted at the object references; `logicalId`
  /// receives the file.
  static UuidSet GetLayoutObjectIds(const boost::uuids::uuid& physId, FileId* logicalId,
                                    Layout::ManagerContext* context);
  /// Every pointer of the layout under `root`, in visiting order.
  static std::vector<ObjectLayout::Pointer> GetLayoutPointers(const ObjectLayout::Pointer& root,
                                                              const FileId& logicalId,
                                                              Layout::ManagerContext* context);

  static CandidateObjectCollection CollectReclaimCandidates(const FileId& logicalId, const PointerInfo& candidate,
                                                            Layout::ManagerContext* context);
  static bool AwaitIsLiveInAnyRootPointer(
      const FileId& logicalId, uint64_t minimumVersion,
      const std::function<bool(const ObjectLayout::Pointer&, Layout::ManagerContext*)>& isLive,
      Layout::ManagerContext* context);
  static std::vector<ObjectLayout::Pointer> AwaitGetSnapshottedRootPointers(const FileId& logicalId,
                                                                            Layout::ManagerContext* context);
  static bool AwaitIsLiveDescriptorRootPointer(const FileId& logicalId, const ObjectLayout::Pointer& root,
                                               const PointerInfo& candidate, Layout::ManagerContext* context);
  static bool AwaitIsLiveDescriptor(const FileId& logicalId, const ObjectLayout::Pointer& root,
                                    const ObjectLayout::DescriptorId& id, const ObjectLayout::Descriptor& checked,
                                    Layout::ManagerContext* context);
  /// False when the object is missing or cannot be parsed.
  static bool AwaitReadObjectDescriptors(PhysicalObject* object, Layout::ManagerContext* context);
  /// True when the object fails the consistency check and is to be skipped.
  static bool CheckObjectConsistency(PhysicalObject& object, Layout::ManagerContext* context);
  static PointerInfo ReadBlockPointerInfo(const boost::uuids::uuid& physId, FileId* logicalId,
                                          Layout::ManagerContext* context);
  static ObjectLayout::Pointer ReadRootDescriptorPointer(const boost::uuids::uuid& physId, FileId* logicalId,
                                                         Layout::ManagerContext* context);
  /// OperationCanceledException when the context's stop flag is set.
  static void CheckStopRequested(const Layout::ManagerContext* context);

  /// Cuts the file after `blockCount` blocks; answers the bytes of the new
  /// descriptor-only object, or an empty range when none is to be written.
  /// The new root and the replaced pointers go to the pending layout.
  static MemRange TruncateLayout(const boost::uuids::uuid& physId, TruncateRequest* request, uint32_t blockCount,
                                 MutableBuffer* buffer, Layout::ManagerContext* context);
  static bool TruncateDescriptorChain(const ObjectLayout::Pointer& root, ObjectLayout::Pointer* newRoot,
                                      TruncateContext* context, ObjectStoreRetryStrategy retry);
  static void AddGcMarkerForTruncate(const ObjectLayout::Pointer& replacedRoot, TruncateContext* context);

 private:
  static void ProcessReclaimCandidate(const FileId& logicalId, const PointerInfo& candidate,
                                      std::vector<ObjectLayout::Descriptor>* garbage,
                                      std::vector<boost::uuids::uuid>* used, CandidateObjectCollection* candidates,
                                      Layout::ManagerContext* context);
  static void ProcessReclaimCandidateBlock(const FileId& logicalId, const PointerInfo& candidate,
                                           CandidateObjectCollection* candidates, Layout::ManagerContext* context);
  static void ProcessReclaimCandidateDescriptor(const FileId& logicalId, const ObjectLayout::Pointer& pointer,
                                                std::vector<ObjectLayout::Descriptor>* garbage,
                                                std::vector<boost::uuids::uuid>* used,
                                                Layout::ManagerContext* context);
  static void HandleUsedDescriptor(const FileId& logicalId, const ObjectLayout::Pointer& pointer,
                                   const ObjectLayout::Descriptor& descriptor, std::vector<boost::uuids::uuid>* used,
                                   Layout::ManagerContext* context);
};

}  // namespace BlockStore

// What every layout operation of the log store works with, in one record per
// operation: the bucket, the descriptor cache, the object-store face, the
// file-layout manager, the counters, and the pending layout of a write. The
// layout helpers are classes of static operations over this record; the log
// store builds one per helper call and owns everything it points to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/LruMap.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ObjectLayout/Descriptor.h"
#include "ObjectLayout/ObjectSerializer.h"
#include "ObjectLayout/Pointers.h"
#include "ObjectStore/Interface/ObjectStore.h"

class ActorEvent;
class FileLayoutManagerBase;
class Logger;

/// The object-store face through which the layout operations read and write
/// objects; the log store implements it over the stage below it and counts
/// what passes.
class ObjectStoreAccessor {
 public:
  virtual ~ObjectStoreAccessor() = default;

  /// The object's bytes from the offset, as many as the destination holds.
  virtual MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* destination,
                             uint64_t offset, GetObjectOptions options) = 0;
  /// Stores the bytes as the whole object under the key.
  virtual void PutObject(const std::string& bucket, const std::string& key, MemRange bytes,
                         ObjectStoreRetryStrategy strategy) = 0;
};

namespace BlockStore {

namespace Layout {
struct ManagerContext;
}

/// The log store's counters; times in microseconds. All but the three
/// computed ones only grow.
struct LogStorePerformance {
  uint64_t layoutReads = 0;
  uint64_t layoutBytesRead = 0;
  uint64_t layoutWrites = 0;
  uint64_t layoutBytesWritten = 0;
  uint64_t layoutHits = 0;
  uint64_t layoutMisses = 0;
  uint64_t bytesRead = 0;
  uint64_t reads = 0;
  uint64_t readTime = 0;
  uint64_t bytesWritten = 0;
  uint64_t writes = 0;
  uint64_t writeTime = 0;
  uint64_t deletes = 0;
  uint64_t deleteTime = 0;
  uint64_t writeActiveTime = 0;
  uint64_t writePendingCompletionTime = 0;
  uint64_t scheduledWrites = 0;
  uint64_t activeWrites = 0;
  uint64_t pendingCompletionWrites = 0;
};

/// Descriptors met by a log store's operations, most recently used first.
using DescriptorCache = LruMapBase<ObjectLayout::DescriptorId, ObjectLayout::Descriptor>;
inline constexpr uint64_t kDescriptorCacheCapacity = 10000;
/// The objects whose descriptors are being read from object storage, each
/// with the event set when its read ends. The reads of a file's blocks come
/// many at once, and before the first of them has its descriptor back every
/// other one misses the cache too: they wait for that read instead of each
/// reading the same object again.
using DescriptorReads = std::map<boost::uuids::uuid, std::shared_ptr<ActorEvent>>;

/// Descriptors shared, read-only, between the write operations of a file.
using DescriptorMap =
    std::unordered_map<ObjectLayout::DescriptorId, std::shared_ptr<const ObjectLayout::Descriptor>>;

/// The layout of one write operation that is not yet committed to the
/// metadata store; owned by that operation, used on the log store's actor.
struct PendingLayout {
  /// The root the file gets when this operation commits; none yet.
  ObjectLayout::Pointer rootPointer;
  /// Prepared by the uncommitted operations of the file, this one's own
  /// among them: one map that every operation started while an earlier one
  /// is active shares with it, so that a start copies nothing and a
  /// completion erases nothing from the later ones. Its entries are
  /// immutable descriptors of objects that are never rewritten, so one seen
  /// here beyond what earlier operations prepared is the one object storage
  /// would answer. Never null.
  std::shared_ptr<DescriptorMap> pendingDescriptors = std::make_shared<DescriptorMap>();
  /// Created by this operation, or by a later one that handed over to it.
  DescriptorMap addedDescriptors;
  /// Pointers made unreachable, to become GC markers, with the file's id.
  std::map<ObjectLayout::Pointer, FileId> gcMarkers;
  /// The root the file's uncommitted operations build on: the stored one
  /// read by the first of them, then the layout each commit of theirs laid
  /// (the root it stores unless it merged another node's in); shared like
  /// the pending descriptors. A stored root that differs at a commit was
  /// changed elsewhere meanwhile, or by that merge. Never null.
  std::shared_ptr<std::optional<ObjectLayout::Pointer>> storedBase =
      std::make_shared<std::optional<ObjectLayout::Pointer>>();
  /// The data blocks this operation wrote, and a later one that handed
  /// over to it.
  std::vector<uint32_t> writtenBlocks;
  /// The latest data-cache page time of the bytes written of each of them
  /// that came with one.
  std::map<uint32_t, uint64_t> writtenPageTimes;

  /// Adds a descriptor of this operation's new object, pending from now on
  /// for the operations sharing the map; a key already present keeps its
  /// value in both maps.
  void AddDescriptor(const ObjectLayout::DescriptorId& id,
                     std::shared_ptr<const ObjectLayout::Descriptor> descriptor);
  /// The pending descriptor under the key; null when there is none.
  const ObjectLayout::Descriptor* FindPending(const ObjectLayout::DescriptorId& id) const;
  /// After the commit: the added descriptors stop being pending for every
  /// operation sharing the map (they are committed), the map is this
  /// layout's no more, and the root is cleared.
  void ReleaseCommitted();
  /// Called on the state of an operation that completes behind `previous`:
  /// hands it the root, the added descriptors, the markers (keys already
  /// there keep their values) and the written blocks. This state is not
  /// changed.
  void TransferToPreviousOperation(PendingLayout& previous) const;
  /// Called on the state of the preceding operation: gives `fresh` its root,
  /// its stored base and its pending descriptors, its added ones among them;
  /// no markers.
  void InheritFromPreviousOperation(PendingLayout& fresh) const;
};

/// The descriptors and data of one object a healing strategy rewrites.
struct HealingData {
  bool applicable = false;
  ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  MutableBuffer dataBlocks;
};

struct HealingResult {
  HealingResult() = default;
  /// A failure.
  explicit HealingResult(std::string errorText) : error(std::move(errorText)) {}

  bool success = false;
  std::string error;
  ObjectLayout::Descriptor descriptor;
};

/// A way of repairing objects of an older layout; a plain record whose
/// functions keep no state.
struct HealingStrategy {
  std::string name;
  std::function<HealingData(const ObjectLayout::Pointer&, Layout::ManagerContext*, ObjectStoreRetryStrategy)>
      prepare;
  std::function<HealingResult(const ObjectLayout::Pointer&, Layout::ManagerContext*, const HealingData&,
                              ObjectStoreRetryStrategy)>
      heal;
  KelsumVersion kelsumVersion;
};

namespace Layout {

/// One layout-helper call's world. Lives on the stack of that call; frees
/// nothing it points to.
struct ManagerContext {
  /// Printed as "opId=" and at the head of log lines as "[<opId>] ".
  uint64_t opId = 0;
  std::string bucketName;
  std::string objectPrefix;
  const Logger* logger = nullptr;
  DescriptorCache* descriptorCache = nullptr;
  /// None: every miss reads the object itself.
  DescriptorReads* descriptorReads = nullptr;
  /// None for reads.
  PendingLayout* pendingLayout = nullptr;
  ObjectStoreAccessor* objectStore = nullptr;
  FileLayoutManagerBase* fileLayoutManager = nullptr;
  uint32_t nodeId = 0;
  LogStorePerformance* performance = nullptr;
  std::optional<HealingStrategy> healingStrategy;
  uint64_t snapshotRootPointersChecked = 0;
  bool stopRequested = false;
};

}  // namespace Layout

/// Reads as many bytes as the buffer holds from offset 0 of the pointer's
/// object, through the context's object store; answers what was filled.
MemRange ReadPhysicalObject(const ObjectLayout::Pointer& pointer, MutableBuffer* buffer,
                            Layout::ManagerContext* context, ObjectStoreRetryStrategy retry);

}  // namespace BlockStore

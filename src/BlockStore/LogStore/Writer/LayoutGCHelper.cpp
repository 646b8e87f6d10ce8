/*
 * Decides what is reachable by walking descriptor trees. An object id is first turned into a
 * pointer by ReadBlockPointerInfo or ReadRootDescriptorPointer, which also find the file.
 * CollectReclaimCandidates then tests that pointer against the file's live root and its snapshot
 * roots: a dead descriptor has its own pointers tested in turn, a live one ends the descent, and a
 * dead data pointer becomes a candidate. The lists of one collection are locals handed down by
 * pointer, so nothing is kept here between collections. GetLayoutPointers walks the same kind of
 * tree without testing liveness.
 */
#include "BlockStore/LogStore/Writer/LayoutGCHelper.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "BlockStore/LogStore/Helpers/LayoutReadHelper.h"
#include "Metadata/FileLayoutManager.h"

namespace BlockStore {

namespace {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

// Equal to the default of PointerInfo::blockId, so a candidate built either way reads as having no
// single block.
constexpr uint32_t kNoBlock = 0xFFFFFFFF;
// Given to GetLayoutRoot in place of a snapshot id to ask for the live root.
constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;
// The size of the first read of an object, 12 KiB. A header that does not fit costs a second read
// in AwaitReadObjectDescriptors.
constexpr size_t kApproximateHeaderSize = 12288;

using ObjectLayout::LayoutPath;

// Renders the walked path for exception texts, for example "[{p, descr.level=2,
// descr.startBlock=0}, {q, empty descr}]" for pointers p and q. The callers append a descriptor
// before testing it for emptiness, so the broken link shows up as the last element.
std::string PathText(const LayoutPath& path) {
  std::ostringstream text;
  text << "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i != 0) {
      text << ", ";
    }
    text << "{" << path[i].first << ", ";
    if (path[i].second.IsEmpty()) {
      text << "empty descr";
    } else {
      // The cast makes the level print as a number even if its type is a character type.
      text << "descr.level=" << static_cast<int>(path[i].second.Level())
           << ", descr.startBlock=" << path[i].second.StartBlockId();
    }
    text << "}";
  }
  text << "]";
  return text.str();
}

std::string IdText(const FileId& id) { return id.ToString(); }

// May answer an empty descriptor, so each caller has to test for it. The liveness walks throw on
// one, while candidate processing and GetLayoutPointers pass over it.
Descriptor ReadDescriptor(const Pointer& pointer, Layout::ManagerContext* context) {
  return LayoutReadHelper::GetDescriptor(pointer, context, ObjectStoreRetryStrategy::RetryWithTimeout);
}

// Only logs: the walk goes on with the descriptor that did not match. A nil expected id turns the
// comparison off.
void WarnMismatch(const FileId& expected, const Version& actual, const char* what, Layout::ManagerContext* context) {
  if (!expected.IsNil() && expected != FileId(actual)) {
    ORVIK_LOG_FATAL(*context->logger, "[" << context->opId << "] Found mismatching logical IDs while reading "
                                          << what << "! Expected logical ID: " << IdText(expected)
                                          << ", actual logical ID: " << IdText(FileId(actual)));
  }
}

}  // namespace

// Polled between reads and inside the loops. It throws instead of returning a flag, so a stopped
// collection never hands its caller a partial candidate list.
void LayoutGCHelper::CheckStopRequested(const Layout::ManagerContext* context) {
  if (context->stopRequested) {
    ORVIK_THROW(OperationCanceledException());
  }
}

// Newest first. AwaitIsLiveInAnyRootPointer depends on this order to stop at the first root that
// is too old.
std::vector<Pointer> LayoutGCHelper::AwaitGetSnapshottedRootPointers(const FileId& logicalId,
                                                                     Layout::ManagerContext* context) {
  std::vector<Pointer> roots = context->fileLayoutManager->GetSnapshotLayoutRoots(logicalId);
  std::stable_sort(roots.begin(), roots.end(),
                   [](const Pointer& a, const Pointer& b) { return a.ver.GetCounter() > b.ver.GetCounter(); });
  ORVIK_LOG_TRACE(*context->logger, "[" << context->opId << "] Found " << roots.size()
                                        << " snapshotted physical root pointers for " << IdText(logicalId));
  return roots;
}

// The live root is tested whatever its version; minimumVersion limits the snapshot roots only. The
// first root for which isLive answers true ends the search, and an exception from isLive passes
// through.
bool LayoutGCHelper::AwaitIsLiveInAnyRootPointer(
    const FileId& logicalId, uint64_t minimumVersion,
    const std::function<bool(const Pointer&, Layout::ManagerContext*)>& isLive, Layout::ManagerContext* context) {
  CheckStopRequested(context);
  if (isLive(context->fileLayoutManager->GetLayoutRoot(logicalId, kNoSnapshot), context)) {
    return true;
  }
  for (const Pointer& root : AwaitGetSnapshottedRootPointers(logicalId, context)) {
    CheckStopRequested(context);
    // A root older than the block cannot refer to it, and the roots after this one are no newer.
    // With minimumVersion 40 and snapshot counters 70, 55 and 30, the first two are tested and 30
    // ends the loop. A root with exactly 40 is still tested. A minimum of 0 excludes no root.
    if (root.ver.GetCounter() < minimumVersion) {
      return false;
    }
    // Counts the snapshot roots really tested; the live root and those cut off by version are not
    // included.
    ++context->snapshotRootPointersChecked;
    if (isLive(root, context)) {
      return true;
    }
  }
  return false;
}

// Follows the single path that leads to the candidate's block, so it reads at most one descriptor
// per level instead of the whole tree. Objects are compared by physId alone, not by offset or
// version.
bool LayoutGCHelper::AwaitIsLiveDescriptorRootPointer(const FileId& logicalId, const Pointer& root,
                                                      const PointerInfo& candidate,
                                                      Layout::ManagerContext* context) {
  Pointer current = root;
  if (current.type == Pointer::Data) {
    return current.physId == candidate.pointer.physId;
  }
  if (current.type != Pointer::Descriptor) {
    return false;
  }
  LayoutPath path;
  while (current.type == Pointer::Descriptor) {
    // An object can hold descriptors as well as data. If one of its descriptors is on the path,
    // the object is in use even when the block's data now lies elsewhere. Testing before the read
    // also saves reading that descriptor.
    if (current.physId == candidate.pointer.physId) {
      return true;
    }
    Descriptor descriptor = ReadDescriptor(current, context);
    path.emplace_back(current, descriptor);
    // Without this descriptor the question cannot be answered. Answering false would let an object
    // still in use become a candidate, so the collection is abandoned with an exception.
    if (descriptor.IsEmpty()) {
      ORVIK_THROW(BrokenLayoutException(kBrokenLayoutChain), "opId=", context->opId, "logicalId=", IdText(logicalId),
                  "candidatePhysId=", boost::uuids::to_string(candidate.pointer.physId),
                  "blockId=", candidate.blockId, "layoutPath=", PathText(path));
    }
    current = descriptor.GetPointerForBlock(candidate.blockId);
  }
  // The path may also end at a pointer that is neither data nor descriptor, where the block has no
  // data; that root does not keep the candidate alive.
  return current.type == Pointer::Data && current.physId == candidate.pointer.physId;
}

// Descends from the root towards the first block of the checked descriptor until it reaches that
// descriptor's level. A path has one descriptor per level, so the one found there settles the
// answer for this root.
bool LayoutGCHelper::AwaitIsLiveDescriptor(const FileId& logicalId, const Pointer& root,
                                           const ObjectLayout::DescriptorId& id, const Descriptor& checked,
                                           Layout::ManagerContext* context) {
  if (root.type != Pointer::Descriptor) {
    return false;
  }
  Pointer current = root;
  LayoutPath path;
  for (;;) {
    Descriptor descriptor = ReadDescriptor(current, context);
    path.emplace_back(current, descriptor);
    if (descriptor.IsEmpty()) {
      std::ostringstream checkedText;
      checkedText << checked;
      ORVIK_THROW(BrokenLayoutException(kBrokenLayoutChain), "opId=", context->opId, "logicalId=", IdText(logicalId),
                  "checkedDescriptor.physId=", boost::uuids::to_string(id.physId),
                  "checkedDescriptorId.index=", id.index, "checkedDescriptor=", checkedText.str(),
                  "layoutPath=", PathText(path));
    }
    // The tree is too low to contain the checked descriptor: a level 3 descriptor cannot be under
    // a root of level 2.
    if (descriptor.Level() < checked.Level()) {
      return false;
    }
    if (descriptor.Level() == checked.Level()) {
      return current.physId == id.physId;
    }
    // StartBlockId picks the branch in which the checked descriptor would have to lie. If that
    // branch ends before the level is reached, the descriptor is not part of this layout.
    current = descriptor.GetPointerForBlock(checked.StartBlockId());
    if (current.type != Pointer::Descriptor) {
      return false;
    }
  }
}

void LayoutGCHelper::ProcessReclaimCandidateBlock(const FileId& logicalId, const PointerInfo& candidate,
                                                  CandidateObjectCollection* candidates,
                                                  Layout::ManagerContext* context) {
  // The cases that the root pointer alone can settle come first, so an empty layout, a root stored
  // in the candidate's own object or a data root costs no descriptor read.
  const auto isLive = [&](const Pointer& root, Layout::ManagerContext* ctx) {
    if (root.type == Pointer::Uninitialized || root.type == Pointer::Nil) {
      return false;
    }
    if (root.physId == candidate.pointer.physId) {
      return true;
    }
    if (root.type == Pointer::Data) {
      return false;
    }
    return AwaitIsLiveDescriptorRootPointer(logicalId, root, candidate, ctx);
  };
  // The block's own version is the lower limit, which spares the walk through snapshots taken
  // before the block was written.
  if (!AwaitIsLiveInAnyRootPointer(logicalId, candidate.pointer.ver.GetCounter(), isLive, context)) {
    // The end of the data is kept, not its length: offset 4096 and size 8192 give 12288.
    candidates->push_back(CandidateObject{logicalId, candidate.pointer.physId, candidate.pointer.ver.GetCounter(),
                                          candidate.pointer.data.offset + candidate.pointer.data.size});
  }
}

// Records the objects on the path to block 0, from a live descriptor down to the lowest one.
// CollectReclaimCandidates uses the list to hold back candidates whose descriptors are still
// needed. A descriptor that starts at a later block adds nothing.
void LayoutGCHelper::HandleUsedDescriptor(const FileId& logicalId, const Pointer& pointer,
                                          const Descriptor& descriptor, std::vector<boost::uuids::uuid>* used,
                                          Layout::ManagerContext* context) {
  if (descriptor.StartBlockId() != 0) {
    return;
  }
  used->push_back(pointer.physId);
  LayoutPath path{{pointer, descriptor}};
  Pointer next = descriptor.GetPointerForBlock(0);
  // The data object at the end of the path is not recorded, only those holding descriptors.
  while (next.type == Pointer::Descriptor) {
    Descriptor below = ReadDescriptor(next, context);
    path.emplace_back(next, below);
    if (below.IsEmpty()) {
      ORVIK_THROW(BrokenLayoutException(kBrokenLayoutChain), "opId=", context->opId, "logicalId=", IdText(logicalId),
                  "layoutPath=", PathText(path));
    }
    used->push_back(next.physId);
    next = below.GetPointerForBlock(0);
  }
}

void LayoutGCHelper::ProcessReclaimCandidateDescriptor(const FileId& logicalId, const Pointer& pointer,
                                                       std::vector<Descriptor>* garbage,
                                                       std::vector<boost::uuids::uuid>* used,
                                                       Layout::ManagerContext* context) {
  Descriptor descriptor = ReadDescriptor(pointer, context);
  // An unreadable descriptor is put in neither list. Its pointers stay unknown, so nothing below
  // it is proposed through this pointer.
  if (descriptor.IsEmpty()) {
    return;
  }
  const ObjectLayout::DescriptorId id{pointer.physId, pointer.descr.index};
  // The limit 0 leaves out no snapshot root, as the counter is unsigned; a descriptor is therefore
  // tested against all roots until one holds it.
  const bool live = AwaitIsLiveInAnyRootPointer(
      logicalId, 0,
      [&](const Pointer& root, Layout::ManagerContext* ctx) {
        return AwaitIsLiveDescriptor(logicalId, root, id, descriptor, ctx);
      },
      context);
  if (live) {
    HandleUsedDescriptor(logicalId, pointer, descriptor, used, context);
  } else {
    // Dead here means only that this descriptor is in no layout. Blocks and descriptors below it
    // may still be shared with a live one, so the caller tests each of its pointers separately.
    garbage->push_back(std::move(descriptor));
  }
}

void LayoutGCHelper::ProcessReclaimCandidate(const FileId& logicalId, const PointerInfo& candidate,
                                             std::vector<Descriptor>* garbage, std::vector<boost::uuids::uuid>* used,
                                             CandidateObjectCollection* candidates,
                                             Layout::ManagerContext* context) {
  // Pointers of other types, such as empty slots of a descriptor, refer to nothing that could be
  // reclaimed.
  if (candidate.pointer.type == Pointer::Data) {
    ProcessReclaimCandidateBlock(logicalId, candidate, candidates, context);
  } else if (candidate.pointer.type == Pointer::Descriptor) {
    ProcessReclaimCandidateDescriptor(logicalId, candidate.pointer, garbage, used, context);
  }
}

// Uses `garbage` as an explicit stack, which keeps the call depth constant whatever the size of
// the layout. Live descriptors are never pushed, so a shared subtree is not entered. Candidates
// are not merged: two dead data pointers into one object give two entries.
CandidateObjectCollection LayoutGCHelper::CollectReclaimCandidates(const FileId& logicalId,
                                                                   const PointerInfo& candidate,
                                                                   Layout::ManagerContext* context) {
  CandidateObjectCollection candidates;
  if (candidate.pointer.type == Pointer::Uninitialized || candidate.pointer.type == Pointer::Nil) {
    return candidates;
  }
  std::vector<Descriptor> garbage;
  std::vector<boost::uuids::uuid> used;
  ProcessReclaimCandidate(logicalId, candidate, &garbage, &used, &candidates, context);
  while (!garbage.empty()) {
    CheckStopRequested(context);
    // Moved out before the pop because ProcessReclaimCandidate pushes to the same vector, which
    // would invalidate a reference into it.
    const Descriptor descriptor = std::move(garbage.back());
    garbage.pop_back();
    WarnMismatch(logicalId, descriptor.LogicalId(), "layout", context);
    for (size_t i = 0; i < descriptor.Pointers().size(); ++i) {
      CheckStopRequested(context);
      const Pointer pointer = descriptor.GetPointer(static_cast<uint16_t>(i));
      // A data pointer's slot gives its block: slot 3 of a descriptor that starts at block 1024
      // holds block 1027. For a descriptor pointer the slot number is no block id, and the value
      // is not used.
      const uint32_t block =
          pointer.type == Pointer::Data ? descriptor.StartBlockId() + static_cast<uint32_t>(i) : kNoBlock;
      ProcessReclaimCandidate(logicalId, PointerInfo{pointer, block}, &garbage, &used, &candidates, context);
    }
  }
  // Oldest version first; entries of equal version keep the order in which the walk found them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CandidateObject& a, const CandidateObject& b) { return a.version < b.version; });
  CandidateObjectCollection kept;
  // Has to come after the whole walk, since a live descriptor found late can still add to `used`
  // an object that became a candidate early.
  for (const CandidateObject& candidateObject : candidates) {
    if (std::find(used.begin(), used.end(), candidateObject.physId) == used.end()) {
      kept.push_back(candidateObject);
      continue;
    }
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "[" << context->opId << "] Skipping reclaim of "
                                                     << boost::uuids::to_string(candidateObject.physId) << ": "
                                                     << "Malformed object. The block data is not live, but the "
                                                        "descriptors are live.");
  }
  return kept;
}

// Tries a read of the approximate size first and falls back to the exact header size. On success
// the buffer's size is the number of header bytes read, which ReadRootDescriptorPointer puts into
// its pointer. Failures other than a missing object or unparsable bytes pass to the caller.
bool LayoutGCHelper::AwaitReadObjectDescriptors(PhysicalObject* object, Layout::ManagerContext* context) {
  // Index 0 and size 0: the pointer names the object as a whole, as its descriptors are not known
  // yet.
  const Pointer whole = Pointer::MakeDescriptor(object->physId, {0, 0}, Version());
  try {
    object->buffer.SetBufferSize(kApproximateHeaderSize);
    object->descriptors.clear();
    const MemRange read =
        ReadPhysicalObject(whole, &object->buffer, context, ObjectStoreRetryStrategy::RetryWithTimeout);
    try {
      LayoutReadHelper::DeserializeAndCacheDescriptors(whole, read, &object->descriptors, context);
      object->buffer.SetBufferSize(read.Size());
      return true;
    } catch (const SerializationException&) {
    }
    // The descriptors may have been cut off by the read size, yet the fixed header in front can
    // still be parsed. Its dataOffset tells how much to read: with 20480, the second read asks for
    // 20 KiB. If even the header fails, the object is given up.
    ObjectLayout::ObjectSerializer::ObjectHeader header;
    try {
      ObjectLayout::ObjectSerializer::Deserialize(read, &header, 0);
    } catch (const std::exception&) {
      return false;
    }
    object->buffer.SetBufferSize(header.dataOffset);
    // The failed attempt may have left some descriptors behind, and element i must stay descriptor
    // i.
    object->descriptors.clear();
    const MemRange again =
        ReadPhysicalObject(whole, &object->buffer, context, ObjectStoreRetryStrategy::RetryWithTimeout);
    try {
      LayoutReadHelper::DeserializeAndCacheDescriptors(whole, again, &object->descriptors, context);
    } catch (const SerializationException&) {
      return false;
    }
    ORVIK_LOG_DEBUG(*context->logger,
                    "[" << context->opId << "] The approximate header size of " << kApproximateHeaderSize / 1024
                        << "KiB is smaller than the actual header size of " << header.dataOffset / 1024 << "KiB");
    return true;
  } catch (const ObjectNotFoundException&) {
    return false;
  }
}

// Note the sense of the result: true means inconsistent, so ReadBlockPointerInfo can chain it with
// its other reasons to give up.
bool LayoutGCHelper::CheckObjectConsistency(PhysicalObject& object, Layout::ManagerContext* context) {
  const int result = LayoutCommonHelper::CheckPhysicalObjectConsistency(
      Pointer::MakeDescriptor(object.physId, {0, 0}, Version()), object.descriptors);
  if (result == 0) {
    return false;
  }
  ORVIK_LOG_ERROR(*context->logger, "[" << context->opId << "] Skipping garbage collection for physicalId="
                                        << boost::uuids::to_string(object.physId)
                                        << "! Descriptors' consistency check failed with error code: " << result
                                        << ". Physical object layout: " << object.descriptors << ".");
  return true;
}

// Finds a data pointer through which the object's block can be tested for liveness. A default
// PointerInfo means the object gives no usable answer; logicalId is then left as it was, and
// CollectReclaimCandidates has nothing to start from.
LayoutGCHelper::PointerInfo LayoutGCHelper::ReadBlockPointerInfo(const boost::uuids::uuid& physId, FileId* logicalId,
                                                                 Layout::ManagerContext* context) {
  PhysicalObject object;
  object.physId = physId;
  if (!AwaitReadObjectDescriptors(&object, context) || object.descriptors.empty() ||
      CheckObjectConsistency(object, context)) {
    return PointerInfo{};
  }
  const Descriptor& first = object.descriptors.front();
  *logicalId = FileId(first.LogicalId());
  if (logicalId->IsNil()) {
    ORVIK_LOG_FATAL(*context->logger, "[" << context->opId << "] Found Nil logical ID while reading root pointers!");
  }
  size_t chosen = 0;
  for (size_t i = 0; i < object.descriptors.size(); ++i) {
    const Descriptor& descriptor = object.descriptors[i];
    WarnMismatch(*logicalId, descriptor.LogicalId(), "root pointers", context);
    if (i == 0) {
      continue;
    }
    // Prefers the lowest level, where the data pointers are. At equal level a later descriptor
    // wins if it points into this object: for levels 2, 1, 1 the choice moves from 0 to 1, and on
    // to 2 only if descriptor 2 has such a pointer.
    if (descriptor.Level() < object.descriptors[chosen].Level()) {
      chosen = i;
    } else if (descriptor.Level() == object.descriptors[chosen].Level() &&
               std::any_of(descriptor.Pointers().begin(), descriptor.Pointers().end(),
                           [&](const Pointer& p) { return p.physId == physId; })) {
      chosen = i;
    }
  }
  const Descriptor& lowest = object.descriptors[chosen];
  for (size_t i = 0; i < lowest.Pointers().size(); ++i) {
    const Pointer& pointer = lowest.Pointers()[i];
    // A leaf may also list blocks stored in other objects; those say nothing about this one and
    // are passed over.
    if (pointer.type == Pointer::Data && pointer.physId == physId) {
      return PointerInfo{pointer, lowest.StartBlockId() + static_cast<uint32_t>(i)};
    }
  }
  ORVIK_LOG_DEBUG(*context->logger,
                  "[" << context->opId
                      << "] Replace garbage marker for descriptor-only object. No block pointer in "
                         "level-one descriptor found.");
  // The object has descriptors but no block of its own. An empty data pointer with the
  // descriptor's first block still sends it through the block test, where a descriptor of this
  // object on that block's path proves it live. If it is dead, its candidate has a dataEnd of 0.
  return PointerInfo{Pointer::MakeData(physId, {0, 0}, Version()), lowest.StartBlockId()};
}

Pointer LayoutGCHelper::ReadRootDescriptorPointer(const boost::uuids::uuid& physId, FileId* logicalId,
                                                  Layout::ManagerContext* context) {
  PhysicalObject object;
  object.physId = physId;
  if (!AwaitReadObjectDescriptors(&object, context) || object.descriptors.empty()) {
    return Pointer();
  }
  *logicalId = FileId(object.descriptors.front().LogicalId());
  if (logicalId->IsNil()) {
    ORVIK_LOG_FATAL(*context->logger, "[" << context->opId << "] Found Nil logical ID while reading root pointers!");
  }
  size_t chosen = 0;
  for (size_t i = 0; i < object.descriptors.size(); ++i) {
    WarnMismatch(*logicalId, object.descriptors[i].LogicalId(), "root pointers", context);
    // The strict comparison keeps the first of several descriptors at the highest level; levels 1,
    // 2, 3 choose index 2.
    if (object.descriptors[i].Level() > object.descriptors[chosen].Level()) {
      chosen = i;
    }
  }
  return Pointer::MakeDescriptor(
      physId, {static_cast<uint32_t>(chosen), static_cast<uint32_t>(object.buffer.Size())}, Version());
}

CandidateObjectCollection LayoutGCHelper::GetReclaimCandidatesForBlockObject(const boost::uuids::uuid& physId,
                                                                             Layout::ManagerContext* context) {
  FileId logicalId;
  const PointerInfo candidate = ReadBlockPointerInfo(physId, &logicalId, context);
  // ReadBlockPointerInfo fills logicalId, so it has to run before the collection that uses it.
  return CollectReclaimCandidates(logicalId, candidate, context);
}

CandidateObjectCollection LayoutGCHelper::GetReclaimCandidatesForDescriptorObject(const boost::uuids::uuid& physId,
                                                                                  Layout::ManagerContext* context) {
  FileId logicalId;
  const Pointer root = ReadRootDescriptorPointer(physId, &logicalId, context);
  return CollectReclaimCandidates(logicalId, PointerInfo{root, kNoBlock}, context);
}

// The root's own object is in the set too, because GetLayoutPointers lists the root first. Objects
// referenced by several pointers appear once.
LayoutGCHelper::UuidSet LayoutGCHelper::GetLayoutObjectIds(const boost::uuids::uuid& physId, FileId* logicalId,
                                                           Layout::ManagerContext* context) {
  const Pointer root = ReadRootDescriptorPointer(physId, logicalId, context);
  UuidSet ids;
  for (const Pointer& pointer : GetLayoutPointers(root, *logicalId, context)) {
    ids.insert(pointer.physId);
  }
  return ids;
}

// Lists a descriptor's pointers in slot order, then continues with the descriptor pushed last. A
// root over descriptors A and B gives the root, A, B, what B points to, then what A points to.
// Shared pointers are not merged.
std::vector<Pointer> LayoutGCHelper::GetLayoutPointers(const Pointer& root, const FileId& logicalId,
                                                       Layout::ManagerContext* context) {
  std::vector<Pointer> result;
  if (root.type == Pointer::Uninitialized || root.type == Pointer::Nil) {
    return result;
  }
  std::vector<Descriptor> stack;
  const auto visit = [&](const Pointer& pointer) {
    // Leaves out uninitialized slots only; a Nil pointer inside a descriptor is listed, although a
    // Nil root gives an empty result.
    if (pointer.type == Pointer::Uninitialized) {
      return;
    }
    result.push_back(pointer);
    if (pointer.type == Pointer::Descriptor) {
      Descriptor descriptor = ReadDescriptor(pointer, context);
      // The pointer itself is already listed. If its descriptor cannot be had, what lies below is
      // missing from the result without an exception.
      if (!descriptor.IsEmpty()) {
        stack.push_back(std::move(descriptor));
      }
    }
  };
  visit(root);
  while (!stack.empty()) {
    const Descriptor descriptor = std::move(stack.back());
    stack.pop_back();
    WarnMismatch(logicalId, descriptor.LogicalId(), "layout", context);
    for (const Pointer& pointer : descriptor.Pointers()) {
      visit(pointer);
    }
  }
  return result;
}

}  // namespace BlockStore

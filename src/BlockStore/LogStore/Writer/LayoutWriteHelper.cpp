/*
 * Lays out a single-block put in two passes. The first copies the descriptors on the path, adds
 * missing levels and places a data pointer without an offset; the second sums the descriptor sizes
 * and fills in the offsets, because the data follows the descriptors in the object. The result is
 * serialized and published to the pending layout, which a later commit stores as GC markers, then
 * root pointer, before handing the descriptors to the cache. Deletion uses the same marker path,
 * and a put of several blocks is split into single-block puts before any layout starts.
 */
#include "BlockStore/LogStore/Writer/LayoutWriteHelper.h"

#include <memory>
#include <utility>
#include <vector>

#include <boost/numeric/conversion/cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "BlockStore/LogStore/Writer/OperationSet.h"
#include "Metadata/FileLayoutManager.h"
#include "BlockStore/LogStore/ObjectName.h"

namespace BlockStore {

namespace {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;
// Counted ahead of the descriptors in each size and offset computed here. The offsets stored in
// pointers rest on it, so it must match what the serializer really writes before the first
// descriptor.
constexpr uint32_t kHeaderSize = 32;

const Logger& LoggerOf(const Context* context) { return *context->managerContext->logger; }

}  // namespace

// Only the lowest bit of the flags counts: 3 gives NoRetry, 2 gives RetryWithTimeout.
ObjectStoreRetryStrategy LayoutWriteHelper::RetryStrategyOf(const PutRequest& request) {
  return (request.flags & 1u) != 0 ? ObjectStoreRetryStrategy::NoRetry : ObjectStoreRetryStrategy::RetryWithTimeout;
}

// The layout step is passed in as a function, so another format can share the steps around it.
// Only the first block is serialized, and the request must have one. Publishing comes last, so an
// exception from the layout or the serialization reaches the caller before the pending layout is
// touched.
MemRange LayoutWriteHelper::PrepareWith(void (*prepare)(WriteContext*), const boost::uuids::uuid& physId,
                                        PutRequest* request, MutableBuffer* buffer,
                                        Layout::ManagerContext* context) {
  WriteContext write;
  write.managerContext = context;
  write.logicalId = request->id.objectId;
  write.physId = physId;
  write.buffer = buffer;
  write.request = request;
  prepare(&write);
  const MemRange bytes =
      LayoutCommonHelper::SerializeObject(&write, {request->blocks.front().buffer.GetRawBuffer().GetRange()});
  LayoutCommonHelper::PublishContext(&write);
  return bytes;
}

MemRange LayoutWriteHelper::PrepareObject(const boost::uuids::uuid& physId, PutRequest* request,
                                          MutableBuffer* buffer, Layout::ManagerContext* context) {
  return PrepareWith(&LayoutWriteHelper::PrepareLayout, physId, request, buffer, context);
}

uint32_t LayoutWriteHelper::BeginLayout(WriteContext* context, Version* version, Pointer* current) {
  const Block& first = context->request->blocks.front();
  // Checked before the root is read or the context changed.
  if (first.buffer.Size() == 0) {
    ORVIK_THROW(InvalidArgumentException(), "Given PutRequest should not contain empty blocks!");
  }
  *version = Version(context->managerContext->nodeId, 0);
  *current = LayoutCommonHelper::GetCurrentRootPointer(context->request->id.objectId, context);
  // The write's version follows the current root's: a root with counter 7 gives this write counter
  // 8, under this node's id.
  version->SetCounter(current->ver.GetCounter() + 1);
  LayoutCommonHelper::AddReplacedDescriptorOnlyObject(*current, context);
  return first.index;
}

void LayoutWriteHelper::PrepareLayout(WriteContext* context) {
  Version version;
  Pointer current;
  const uint32_t block = BeginLayout(context, &version, &current);
  const ObjectStoreRetryStrategy retry = RetryStrategyOf(*context->request);
  // Index of the topmost copied descriptor. It stays negative when there was no descriptor root or
  // when that root does not reach the block.
  int32_t root = -1;

  // Copy-on-write of the path toward the block.
  if (current.type == Pointer::Data) {
    // Rewriting block 0 leaves nothing pointing at the old object. For another block the old
    // object stays in use, because the new root built below points to it.
    if (block == 0) {
      ORVIK_LOG_DEBUG(LoggerOf(context), ">>> Add GC marker for rewrite single-block file: "
                                             << boost::uuids::to_string(current.physId));
      context->replacedPointers.insert(current);
    }
  } else if (current.type == Pointer::Descriptor) {
    Pointer pointer = current;
    Descriptor parent;
    while (pointer.type == Pointer::Descriptor) {
      Descriptor descriptor = LayoutCommonHelper::GetDescriptor(pointer, context, retry);
      // Example: under a parent of level 4 a child of level 1 is found. A gap of level 3 is put in
      // between, the next round adds one of level 2, and then the child itself is handled. The gap
      // starts at block 0 because root growth hangs the old tree into slot 0 of the new top. If
      // the block lies outside that old tree, its slot in the gap is empty and the walk ends
      // there.
      if (descriptor.Level() >= 1 && parent.Level() > descriptor.Level() + 1) {
        // A level skipped by root growth gets its own descriptor; the next
        // round reads the same child again below it.
        Descriptor gap(static_cast<uint8_t>(parent.Level() - 1), parent.LogicalId(), 0);
        gap.Append(pointer);
        descriptor = std::move(gap);
      }
      const int32_t slot = descriptor.GetPointerIndex(block);
      Pointer next;
      if (slot >= 0) {
        next = descriptor.GetPointer(static_cast<uint16_t>(slot));
        const uint16_t index = LayoutCommonHelper::PrepareDescriptor(descriptor, pointer, context);
        // Only the first copy is the root; later rounds copy descriptors below it.
        if (root < 0) {
          root = index;
        }
      }
      parent = std::move(descriptor);
      pointer = next;
    }
  }

  // A root that covers the block.
  if (root < 0 && block != 0) {
    const uint8_t level = Descriptor::LevelForBlock(block);
    Descriptor top(level, context->request->id.objectId, 0);
    if (level == 1) {
      if (current.type == Pointer::Data) {
        top.Append(current);
      }
    } else if (current.type == Pointer::Data) {
      // The level-1 descriptor at index 0 of the old single-block object.
      top.Append(Pointer::MakeDescriptor(current.physId, {0, current.data.offset}, Version()));
    } else if (current.type == Pointer::Descriptor) {
      Pointer old = current;
      // The write version belongs on the root pointer; descriptor pointers below it are given an
      // empty one.
      old.ver = Version();
      top.Append(old);
    }
    root = LayoutCommonHelper::AddDescriptor(top, context);
  }

  PlaceAndFinish(context, block, root, version);
}

void LayoutWriteHelper::PlaceAndFinish(WriteContext* context, uint32_t block, int32_t root, const Version& version) {
  // The real offset depends on the size of all descriptors, and the loop below may still add some.
  const Pointer placeholder = Pointer::MakeData(context->physId, {0, 0}, Version());
  if (root >= 0) {
    size_t index = static_cast<size_t>(root);
    while (context->descriptors[index].Level() > 1) {
      // Looked up by index in each round, because AddDescriptor grows the container this reference
      // points into; `parent` must not be used after that call.
      Descriptor& parent = context->descriptors[index];
      const Pointer child = parent.GetPointerForBlock(block);
      if (child.type != Pointer::Uninitialized) {
        // Every descriptor on the path was copied by the walk; a pointer
        // elsewhere means the stored tree contradicts itself.
        if (child.type != Pointer::Descriptor || child.physId != context->physId ||
            child.descr.index >= context->descriptors.size()) {
          ORVIK_THROW(BrokenLayoutException(kBrokenLayoutChain), "opId=", context->managerContext->opId,
                      "logicalId=", static_cast<const Version&>(context->logicalId).ToString(), "pointer=", child);
        }
        index = child.descr.index;
        continue;
      }
      // With a granularity of 1000 and a parent starting at block 0, block 2500 gets slot 2, and
      // the new child starts at 2 * 1000 + 0 = 2000. The child's index is the count before the
      // append, so AddDescriptor must follow before anything else is added.
      const uint32_t granularity = Descriptor::CalculatePointerGranularity(parent.Level());
      const uint16_t slot = boost::numeric_cast<uint16_t>((block - parent.StartBlockId()) / granularity);
      const uint16_t childIndex = boost::numeric_cast<uint16_t>(context->descriptors.size());
      parent.SetPointer(slot, Pointer::MakeDescriptor(context->physId, {childIndex, 0}, Version()));
      const Descriptor fresh(static_cast<uint8_t>(parent.Level() - 1), context->request->id.objectId,
                             slot * granularity + parent.StartBlockId());
      index = LayoutCommonHelper::AddDescriptor(fresh, context);
    }
    Descriptor& leaf = context->descriptors[index];
    const uint16_t slot = static_cast<uint16_t>(block - leaf.StartBlockId());
    const Pointer old = leaf.GetPointer(slot);
    // A hole being filled replaces nothing and needs no marker.
    if (old.type != Pointer::Uninitialized) {
      ORVIK_LOG_DEBUG(LoggerOf(context),
                      ">>> Add GC marker for block replace: " << old << " index=" << slot
                                                              << " level=" << static_cast<int>(leaf.Level()));
      context->replacedPointers.insert(old);
    }
    leaf.SetPointer(slot, placeholder);
    LayoutCommonHelper::SetRootPointer(
        Pointer::MakeDescriptor(context->physId, {static_cast<uint32_t>(root), 0}, version), context);
  } else {
    // The root of a single-block file points straight at the data, yet the descriptor is stored
    // too, so a later write to a high block can hang it below a new top without rewriting this
    // object.
    Descriptor leaf(1, context->request->id.objectId, 0);
    leaf.SetPointer(0, placeholder);
    LayoutCommonHelper::AddDescriptor(leaf, context);
    LayoutCommonHelper::SetRootPointer(Pointer::MakeData(context->physId, {0, 0}, version), context);
  }
  context->request->blockVersions.push_back({block, version});

  // Offsets, now that the descriptors are complete.
  uint64_t descriptorBytes = 0;
  // Descriptors of 120 and 80 bytes put the data at 32 + 120 + 80 = 232. The pointers are filled
  // in after this sum, so a descriptor's serialized size must not depend on the offsets in it.
  for (const Descriptor& descriptor : context->descriptors) {
    descriptorBytes += descriptor.GetSerializedSize();
  }
  const uint32_t dataOffset = boost::numeric_cast<uint32_t>(kHeaderSize + descriptorBytes);
  LayoutCommonHelper::SetDescriptorHeaderSize(dataOffset, context);
  const uint32_t size = boost::numeric_cast<uint32_t>(context->request->blocks.front().buffer.GetRawBuffer().Size());
  // Finds the leaf that received the placeholder and gives it the final offset, size and version.
  for (Descriptor& descriptor : context->descriptors) {
    if (descriptor.Level() != 1 || descriptor.LogicalId() != context->request->id.objectId) {
      continue;
    }
    if (descriptor.GetPointerForBlock(block).type == Pointer::Data) {
      descriptor.SetDataPointerForBlock(block, context->physId, {dataOffset, size}, context->rootPointer.ver);
      break;
    }
  }
  if (context->rootPointer.type == Pointer::Data) {
    context->rootPointer.data.offset = dataOffset;
    context->rootPointer.data.size = size;
  } else {
    context->rootPointer.descr.headerSize = dataOffset;
  }
}

void LayoutWriteHelper::SaveGcMarkers(Layout::ManagerContext* context) {
  PendingLayout* pending = context->pendingLayout;
  if (pending == nullptr) {
    return;
  }
  ORVIK_LOG_DEBUG(*context->logger, ">>> Saving " << pending->gcMarkers.size() << " GC markers:");
  while (!pending->gcMarkers.empty()) {
    const auto first = pending->gcMarkers.begin();
    ORVIK_LOG_DEBUG(*context->logger, ">>> GC marker saved: " << first->first);
    context->fileLayoutManager->PutGcMarker(first->second, first->first);
    // Erased only after PutGcMarker has returned, so a repeated call starts again at the marker
    // that failed.
    pending->gcMarkers.erase(first);
  }
}

// Markers must be stored first. Once the new root is in place, nothing else leads to the replaced
// objects, and a failure between the two steps would leave them without a marker.
void LayoutWriteHelper::SaveGcMarkersAndWriteRoot(const FileId& file, PendingLayout* pending,
                                                  Layout::ManagerContext* context) {
  SaveGcMarkers(context);
  context->fileLayoutManager->SetLayoutRoot(file, pending->rootPointer);
}

// Needs a pending layout, unlike SaveGcMarkers, which accepts none. An exception while storing
// leaves before the cache is filled and the pending layout released.
void LayoutWriteHelper::CommitOperation(WriteOperation* operation, Layout::ManagerContext* context) {
  PendingLayout* pending = context->pendingLayout;
  if (pending->rootPointer.type != Pointer::Uninitialized) {
    SaveGcMarkersAndWriteRoot(operation->GetFileId(), pending, context);
  }
  for (const auto& [id, descriptor] : pending->addedDescriptors) {
    context->descriptorCache->Put(id, *descriptor);
  }
  pending->ReleaseCommitted();
}

void LayoutWriteHelper::AddDeletionMarker(const FileId& file, Layout::ManagerContext* context) {
  const Pointer root = context->fileLayoutManager->GetLayoutRoot(file, kNoSnapshot);
  if (root.physId.is_nil()) {
    return;
  }
  ORVIK_LOG_DEBUG(*context->logger, ">>> Add GC marker for deletion: " << root);
  context->pendingLayout->gcMarkers.emplace(root, file);
}

void LayoutWriteHelper::DeleteLayout(const FileId& file, Layout::ManagerContext* context) {
  if (context->pendingLayout != nullptr) {
    // Must run before the record is deleted, since the marker is built from the root pointer read
    // out of that record.
    AddDeletionMarker(file, context);
  }
  SaveGcMarkers(context);
  context->fileLayoutManager->DeleteMetadataRecord(file);
}

// The block data is moved out of the request into the parts, so the request's own blocks must not
// be read after a true result. Each part holds one block, for which this method answers false, so
// a part is not split again.
bool LayoutWriteHelper::RunPutPerBlock(PutRequest* request, const ActorRef& self) {
  if (request->blocks.size() <= 1) {
    return false;
  }
  std::vector<std::unique_ptr<PutRequest>> parts;
  parts.reserve(request->blocks.size());
  for (Block& block : request->blocks) {
    auto part = std::make_unique<PutRequest>();
    part->id = request->id;
    part->flags = request->flags;
    part->key = request->key;
    part->blocks.push_back(std::move(block));
    parts.push_back(std::move(part));
  }
  ResumableActor& caller = *CurrentActor();
  std::vector<std::shared_ptr<Future<void>>> futures;
  futures.reserve(parts.size());
  for (const std::unique_ptr<PutRequest>& part : parts) {
    futures.push_back(MakeQueryCall(caller, caller.GetCurrentPriority(), self, &BlockStoreBase::Put, part.get()));
  }
  std::vector<FutureMessageRef> all(futures.begin(), futures.end());
  // The calls hold raw pointers to the parts, so all of them must end before `parts` is destroyed,
  // even when one fails. Calling Get first could throw while others still run.
  AwaitAllFutures(caller, all.begin(), all.end());
  // Every part has ended; the first failure in block order is the answer.
  for (const std::shared_ptr<Future<void>>& future : futures) {
    future->Get(caller);
  }
  // Reached only when no part failed; the versions are added in block order, whatever order the
  // parts ended in.
  for (const std::unique_ptr<PutRequest>& part : parts) {
    if (!part->blockVersions.empty()) {
      request->blockVersions.push_back(part->blockVersions.front());
    }
  }
  return true;
}

// A descriptor of 120 bytes and 4096 bytes of data give 32 + 4096 + 120 = 4248.
uint64_t LayoutWriteHelper::GetObjectSize(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                          MemRange data) {
  uint64_t size = kHeaderSize + data.Size();
  for (const Descriptor& descriptor : descriptors) {
    size += descriptor.GetSerializedSize();
  }
  return size;
}

void LayoutWriteHelper::SerializeObjectWithData(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                                MemRange data, MutableBuffer* buffer) {
  // The serializer's return value is where the data goes, directly behind the descriptors. Empty
  // data leaves an object of descriptors only.
  const size_t dataOffset = ObjectLayout::ObjectSerializer::SerializeLayout(
      ObjectLayout::SerializationContext::CreateCurrent(), descriptors, buffer, 0);
  if (data.Size() != 0) {
    buffer->Copy(data, dataOffset, data.Size());
  }
}

// The range is stored as the whole object, so header and descriptors must already be in it.
void LayoutWriteHelper::WriteObject(const boost::uuids::uuid& physId, MemRange data, Layout::ManagerContext* context,
                                    ObjectStoreRetryStrategy retry) {
  context->objectStore->PutObject(context->bucketName, MakeObjectName(physId, context->objectPrefix), data, retry);
}

}  // namespace BlockStore

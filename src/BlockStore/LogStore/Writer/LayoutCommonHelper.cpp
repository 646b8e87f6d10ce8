/*
 * Builds the descriptors of one new layout object in a Context and hands them to the pending
 * layout of the write. PrepareDescriptor and AddDescriptor collect descriptors and link them to
 * their parents, SetDescriptorHeaderSize completes those links, SerializeObject turns the list
 * into bytes, and PublishContext makes it visible to the file's other uncommitted operations.
 * Header sizes must be set before the bytes and the published copies are made, as both are taken
 * from the list as it stands. GetDescriptor and GetCurrentRootPointer look at this unfinished
 * state before they turn to storage.
 */
#include "BlockStore/LogStore/Writer/LayoutCommonHelper.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/numeric/conversion/cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "BlockStore/LogStore/Helpers/LayoutReadHelper.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "Metadata/FileLayoutManager.h"

namespace BlockStore {

namespace {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;

}  // namespace

uint16_t LayoutCommonHelper::PrepareDescriptor(const Descriptor& descriptor, const Pointer& pointer,
                                               Context* context) {
  // An empty descriptor is how the read functions report failure; stopping here keeps it from
  // being written into the new object as a hole in the tree.
  if (descriptor.IsEmpty()) {
    ORVIK_THROW(BrokenLayoutException(kBrokenLayoutChain), "opId=", context->managerContext->opId,
                "logicalId=", static_cast<const Version&>(context->logicalId), "pointer=", pointer);
  }
  return AddDescriptor(descriptor, context);
}

uint16_t LayoutCommonHelper::AddDescriptor(const Descriptor& descriptor, Context* context) {
  // The cast throws once the list holds 65536 entries, since 65535 is the largest index that fits.
  // It runs before the push, so the list is then unchanged.
  const uint16_t index = boost::numeric_cast<uint16_t>(context->descriptors.size());
  context->descriptors.push_back(descriptor);
  LinkParentDescriptors(index, context);
  return index;
}

// Links the child only to parents already in the list, so a parent has to be added before its
// children. If a level-1 descriptor lands at index 2 and its level-2 parent sits at index 0, the
// parent's pointer for the child's start block becomes {2, 0} in this object. The 0 is a header
// size not yet known, which SetDescriptorHeaderSize fills in.
void LayoutCommonHelper::LinkParentDescriptors(uint16_t index, Context* context) {
  const Descriptor& child = context->descriptors[index];
  const Version logicalId = child.LogicalId();
  const uint32_t start = child.StartBlockId();
  const uint8_t parentLevel = static_cast<uint8_t>(child.Level() + 1);
  for (Descriptor& parent : context->descriptors) {
    if (parent.Level() == parentLevel && parent.LogicalId() == logicalId) {
      parent.SetDescriptorPointerForBlock(start, context->physId, {index, 0});
    }
  }
}

void LayoutCommonHelper::SetDescriptorHeaderSize(uint32_t headerSize, Context* context) {
  for (Descriptor& descriptor : context->descriptors) {
    // Level-1 descriptors hold data pointers, which have no header size to set.
    if (descriptor.Level() <= 1) {
      continue;
    }
    for (size_t slot = 0; slot < descriptor.PointerCount(); ++slot) {
      Pointer pointer = descriptor.Pointers()[slot];
      // Pointers into other objects keep the header size of those objects; overwriting it would
      // make later reads of their heads use the wrong length.
      if (pointer.type != Pointer::Uninitialized && pointer.physId == context->physId) {
        pointer.descr.headerSize = headerSize;
        descriptor.SetPointer(static_cast<uint16_t>(slot), pointer);
      }
    }
  }
}

void LayoutCommonHelper::SetRootPointer(const Pointer& pointer, Context* context) { context->rootPointer = pointer; }

Pointer LayoutCommonHelper::GetPreparedRootPointer(const Context* context) {
  if (context->rootPointer.type != Pointer::Uninitialized) {
    return context->rootPointer;
  }
  return Pointer();
}

Pointer LayoutCommonHelper::GetCurrentRootPointer(const FileId& file, Context* context) {
  PendingLayout* pending = context->managerContext->pendingLayout;
  if (pending != nullptr && pending->rootPointer.type != Pointer::Uninitialized) {
    return pending->rootPointer;
  }
  Pointer stored = context->managerContext->fileLayoutManager->GetLayoutRoot(file, kNoSnapshot);
  // Recorded once, by the first operation that has to ask the store; the others share the value. A
  // stored root that is itself uninitialized still counts as recorded, because the optional then
  // has a value.
  if (pending != nullptr && !pending->storedBase->has_value()) {
    *pending->storedBase = stored;
  }
  return stored;
}

Descriptor LayoutCommonHelper::GetDescriptor(const Pointer& pointer, Context* context,
                                             ObjectStoreRetryStrategy retry) {
  // The object being built is answered from the list alone. An index past its end gives an empty
  // descriptor and never leads to a fetch of this object.
  if (pointer.physId == context->physId) {
    if (pointer.descr.index < context->descriptors.size()) {
      return context->descriptors[pointer.descr.index];
    }
    return Descriptor();
  }
  Descriptor cached = LayoutReadHelper::GetCachedDescriptor(pointer, context->managerContext);
  if (!cached.IsEmpty()) {
    return cached;
  }
  // Descriptors of uncommitted operations are looked up before object storage is read, which saves
  // the fetch.
  Descriptor pending = FindPendingDescriptor(pointer, context);
  if (!pending.IsEmpty()) {
    return pending;
  }
  return LayoutReadHelper::TryFetchDescriptor(pointer, context->managerContext, retry);
}

Descriptor LayoutCommonHelper::FindPendingDescriptor(const Pointer& pointer, Context* context) {
  const PendingLayout* pending = context->managerContext->pendingLayout;
  if (pending == nullptr) {
    return Descriptor();
  }
  const Descriptor* found = pending->FindPending(ObjectLayout::DescriptorId{pointer.physId, pointer.descr.index});
  return found == nullptr ? Descriptor() : *found;
}

MemRange LayoutCommonHelper::SerializeObject(Context* context, const std::vector<MemRange>& blockBytes) {
  uint32_t dataOffset = 0;
  const size_t end =
      ObjectLayout::ObjectSerializer::Serialize(ObjectLayout::SerializationContext::CreateCurrent(),
                                                context->descriptors, blockBytes, context->buffer, 0, &dataOffset);
  LogStorePerformance& performance = *context->managerContext->performance;
  performance.layoutWrites += 1;
  // Only the bytes before the block data count as layout. With a data offset of 4096 and an end of
  // 12288 the counter grows by 4096, while the answer spans all 12288 bytes. That answer points
  // into the context's buffer and holds only as long as the buffer is left unchanged.
  performance.layoutBytesWritten += dataOffset;
  return MemRange(context->buffer->Data(), end);
}

// Answers 0 when no test fails, else the code of the first one that does; pointers to other
// objects are not tested. For example, a level-2 descriptor pointing at index 3 of an object with
// 3 descriptors gives 3.
int LayoutCommonHelper::CheckPhysicalObjectConsistency(
    const Pointer& pointer, const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors) {
  for (const Descriptor& descriptor : descriptors) {
    bool seen = false;
    for (const Pointer& inner : descriptor.Pointers()) {
      if (inner.physId != pointer.physId) {
        continue;
      }
      if (seen) {
        return 1;
      }
      seen = true;
      if ((inner.type == Pointer::Data && descriptor.Level() != 1) ||
          (inner.type == Pointer::Descriptor && descriptor.Level() == 1)) {
        return 2;
      }
      if (inner.type != Pointer::Descriptor) {
        continue;
      }
      // Must precede the lookup of the child, which would otherwise read past the list.
      if (inner.descr.index >= descriptors.size()) {
        return 3;
      }
      const Descriptor& child = descriptors[inner.descr.index];
      if (child.Level() + 1 != descriptor.Level()) {
        return 4;
      }
      // Computed in 64 bits, since the end of a range near the top of the 32-bit block ids would
      // wrap. The end is exclusive.
      const uint64_t first = descriptor.StartBlockId();
      const uint64_t end = first + Descriptor::CalculateDescriptorCapacity(descriptor.Level());
      if (child.StartBlockId() < first || child.StartBlockId() >= end) {
        return 5;
      }
    }
  }
  return 0;
}

uint64_t LayoutCommonHelper::GetDataSize(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                         const boost::uuids::uuid& physId, uint64_t dataOffset) {
  // Starting at the data offset gives 0 for an object without data pointers and keeps the
  // subtraction from going below zero. With offset 512 and pointers covering 512 to 612 and 612 to
  // 662, the result is 150.
  uint64_t end = dataOffset;
  for (const Descriptor& descriptor : descriptors) {
    for (const Pointer& pointer : descriptor.Pointers()) {
      if (pointer.type == Pointer::Data && pointer.physId == physId) {
        const uint32_t pointerEnd = pointer.data.offset + pointer.data.size;
        end = std::max<uint64_t>(end, pointerEnd);
      }
    }
  }
  return end - dataOffset;
}

void LayoutCommonHelper::AddReplacedDescriptorOnlyObject(const Pointer& replacedRoot, Context* context) {
  if (!replacedRoot.noData) {
    return;
  }
  // No data pointer names such an object, so a marker is made from its id alone, with zero offset
  // and size and an empty version.
  const Pointer marker = Pointer::MakeData(replacedRoot.physId, {0, 0}, Version());
  ORVIK_LOG_DEBUG(*context->managerContext->logger,
                  ">>> Add GC marker for unused descriptor-only object: " << marker);
  context->replacedPointers.insert(marker);
}

// Needs a pending layout, which is used without a null test. The context keeps its physId;
// publishing other descriptors under the same id would have no effect, because AddDescriptor keeps
// the value of a key already present.
void LayoutCommonHelper::PublishContext(Context* context) {
  PendingLayout& pending = *context->managerContext->pendingLayout;
  for (size_t index = 0; index < context->descriptors.size(); ++index) {
    pending.AddDescriptor(ObjectLayout::DescriptorId{context->physId, static_cast<uint32_t>(index)},
                          std::make_shared<const Descriptor>(context->descriptors[index]));
  }
  // Replaces the earlier pending root even when this one is uninitialized; GetCurrentRootPointer
  // then goes back to the stored root.
  pending.rootPointer = context->rootPointer;
  for (const Pointer& pointer : context->replacedPointers) {
    ORVIK_LOG_DEBUG(*context->managerContext->logger,
                    ">>> CG marker processed: " << boost::uuids::to_string(pointer.physId));
    pending.gcMarkers.emplace(pointer, context->logicalId);
  }
  context->descriptors.clear();
  context->rootPointer = Pointer();
  context->replacedPointers.clear();
}

}  // namespace BlockStore

// Truncation of a file's layout: the path of the last kept block is cut,
// levels left with one child collapse, and the rewritten descriptors go into
// one new descriptor-only object.
#include <utility>

#include <boost/numeric/conversion/cast.hpp>

#include "Common/Logging/Logger.h"
#include "BlockStore/LogStore/Writer/LayoutGCHelper.h"

namespace BlockStore {

namespace {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

constexpr uint32_t kHeaderSize = 32;

/// Drops the slots after `keep` and the empty slots then left at the end.
void CutAfter(Descriptor& descriptor, size_t keep) {
  // Clearing the last slot also drops the empty slots before it.
  while (descriptor.PointerCount() > keep) {
    descriptor.ClearPointer(static_cast<uint16_t>(descriptor.PointerCount() - 1));
  }
  // The loop does not run for a descriptor that already has `keep` slots or fewer, so an empty
  // slot at its end is dropped here.
  if (!descriptor.IsEmpty() && descriptor.Pointers().back().type == Pointer::Uninitialized) {
    descriptor.ClearPointer(static_cast<uint16_t>(descriptor.PointerCount() - 1));
  }
}

/// Removes an emptied descriptor's slot from the prepared ones above it,
/// dropping every descriptor that empties on the way.
void RemoveEmptied(const Descriptor& emptied, TruncateContext* context) {
  uint32_t start = emptied.StartBlockId();
  // The prepared descriptors run from the topmost at the front to the lowest at the back, so this
  // walk goes upward and stops at the first one that still holds a pointer.
  while (!context->descriptors.empty()) {
    Descriptor& parent = context->descriptors.back();
    const int32_t slot = parent.GetPointerIndex(start);
    if (slot >= 0) {
      parent.ClearPointer(static_cast<uint16_t>(slot));
    }
    if (!parent.IsEmpty()) {
      return;
    }
    // Read before pop_back destroys `parent`: the next round uses it to find this descriptor's
    // slot one level up.
    start = parent.StartBlockId();
    context->descriptors.pop_back();
  }
}

// Replaces a top descriptor left with one slot by what that slot leads to, going down until it
// meets a pointer that is no descriptor or a descriptor with several slots. With no descriptor
// left it answers an uninitialized pointer, which TruncateLayout turns into a Nil root.
void CollapseRoot(Pointer* newRoot, TruncateContext* context, ObjectStoreRetryStrategy retry) {
  if (context->descriptors.empty()) {
    *newRoot = Pointer();
    return;
  }
  if (context->descriptors.front().Pointers().size() != 1) {
    return;
  }
  Pointer pointer = context->descriptors.front().Pointers().front();
  // The front descriptor was prepared with at least two slots, so being down to one means its last
  // child emptied and nothing prepared hangs below it. The remaining pointer leads into an object
  // stored earlier.
  context->descriptors.clear();
  while (pointer.type == Pointer::Descriptor) {
    const Descriptor below = LayoutCommonHelper::GetDescriptor(pointer, context, retry);
    if (below.Pointers().size() > 1) {
      break;
    }
    pointer = below.GetPointer(0);
  }
  *newRoot = pointer;
}

}  // namespace

// An empty range means there is no object to write, in two different ways. A Nil root or a cut
// that changes nothing returns before PublishContext and drops the local context with its markers;
// a new root that is Nil or points into an existing object is still published.
MemRange LayoutGCHelper::TruncateLayout(const boost::uuids::uuid& physId, TruncateRequest* request,
                                        uint32_t blockCount, MutableBuffer* buffer,
                                        Layout::ManagerContext* context) {
  TruncateContext truncate;
  truncate.managerContext = context;
  truncate.logicalId = request->id.objectId;
  truncate.physId = physId;
  truncate.buffer = buffer;
  truncate.blockCount = blockCount;

  const Pointer root = LayoutCommonHelper::GetCurrentRootPointer(truncate.logicalId, &truncate);
  const Version version(context->nodeId, root.ver.GetCounter() + 1);
  if (root.type == Pointer::Nil) {
    return MemRange();
  }
  LayoutCommonHelper::AddReplacedDescriptorOnlyObject(root, &truncate);
  AddGcMarkerForTruncate(root, &truncate);

  Pointer newRoot;
  if (blockCount == 0) {
    newRoot = Pointer::MakeNil(version);
  } else {
    if (!TruncateDescriptorChain(root, &newRoot, &truncate, ObjectStoreRetryStrategy::RetryWithTimeout)) {
      return MemRange();
    }
    if (!truncate.descriptors.empty()) {
      // Summed only after all cuts, since they change the sizes. Descriptors of 100 and 60 bytes
      // give 32 + 100 + 60 = 192; numeric_cast throws if the sum does not fit in 32 bits.
      uint64_t size = kHeaderSize;
      for (const Descriptor& descriptor : truncate.descriptors) {
        size += descriptor.GetSerializedSize();
      }
      newRoot = Pointer::MakeDescriptor(physId, {0, boost::numeric_cast<uint32_t>(size)}, version);
      newRoot.noData = true;
    } else if (newRoot.type == Pointer::Uninitialized) {
      newRoot = Pointer::MakeNil(version);
    } else {
      newRoot.ver = version;
    }
  }
  truncate.rootPointer = newRoot;
  if (!truncate.descriptors.empty()) {
    LayoutCommonHelper::SetDescriptorHeaderSize(newRoot.descr.headerSize, &truncate);
  }

  MemRange bytes;
  if (!truncate.descriptors.empty()) {
    bytes = LayoutCommonHelper::SerializeObject(&truncate, {});
  }
  LayoutCommonHelper::PublishContext(&truncate);
  return bytes;
}

// Needs a block count of at least one, or `last` would wrap around. False means the layout stays
// as it is; true leaves the result in the prepared descriptors or, when there are none, in
// `newRoot`.
bool LayoutGCHelper::TruncateDescriptorChain(const Pointer& root, Pointer* newRoot, TruncateContext* context,
                                             ObjectStoreRetryStrategy retry) {
  if (root.type == Pointer::Data) {
    return false;
  }
  const uint32_t last = context->blockCount - 1;
  if (root.type != Pointer::Descriptor) {
    return true;
  }
  Pointer current = root;
  bool firstLevel = true;
  while (current.type == Pointer::Descriptor) {
    Descriptor descriptor = LayoutCommonHelper::GetDescriptor(current, context, retry);
    const int32_t slot = descriptor.GetPointerIndex(last);
    // The slot of the last kept block stays: if that is slot 3 of ten, slots 0 to 3 remain. Below
    // the top, a descriptor without such a slot is already short enough and is not cut.
    if (slot >= 0 && static_cast<size_t>(slot) < descriptor.Pointers().size()) {
      CutAfter(descriptor, static_cast<size_t>(slot) + 1);
    } else if (firstLevel) {
      return false;
    }
    firstLevel = false;
    if (descriptor.IsEmpty()) {
      RemoveEmptied(descriptor, context);
      CollapseRoot(newRoot, context, retry);
      return true;
    }
    // Only while nothing is prepared can a one-slot descriptor be skipped in favour of its child;
    // under a prepared parent it stays as a level of its own.
    if (descriptor.Pointers().size() == 1 && context->descriptors.empty()) {
      *newRoot = descriptor.GetPointer(0);
      current = descriptor.GetPointer(0);
      continue;
    }
    LayoutCommonHelper::PrepareDescriptor(descriptor, current, context);
    current = slot >= 0 ? descriptor.GetPointer(static_cast<uint16_t>(slot)) : Pointer();
  }
  return true;
}

void LayoutGCHelper::AddGcMarkerForTruncate(const Pointer& replacedRoot, TruncateContext* context) {
  if (replacedRoot.physId.is_nil()) {
    return;
  }
  ORVIK_LOG_DEBUG(*context->managerContext->logger,
                  ">>> Add GC marker for truncate: " << replacedRoot << ", blockId: " << context->blockCount);
  context->replacedPointers.insert(replacedRoot);
}

}  // namespace BlockStore

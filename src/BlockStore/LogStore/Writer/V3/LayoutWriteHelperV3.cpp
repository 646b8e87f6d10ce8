/*
 * Prepares the descriptors that a write to one block needs, in a tree with a descriptor of its own
 * on each level. PrepareObject hands PrepareLayout to the shared LayoutWriteHelper, whose
 * BeginLayout and PlaceAndFinish frame the work done here. In between, PrepareLayout copies the
 * descriptors on the path to the block and then adds levels until the root covers it. `root` is an
 * index into context->descriptors; -1 means no descriptor yet.
 */
#include "BlockStore/LogStore/Writer/V3/LayoutWriteHelperV3.h"

#include "Common/Logging/Logger.h"

namespace BlockStore {

namespace {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

}  // namespace

MemRange LayoutWriteHelperV3::PrepareObject(const boost::uuids::uuid& physId, PutRequest* request,
                                            MutableBuffer* buffer, Layout::ManagerContext* context) {
  return LayoutWriteHelper::PrepareWith(&LayoutWriteHelperV3::PrepareLayout, physId, request, buffer, context);
}

void LayoutWriteHelperV3::PrepareLayout(WriteContext* context) {
  Version version;
  Pointer current;
  const uint32_t block = LayoutWriteHelper::BeginLayout(context, &version, &current);
  const ObjectStoreRetryStrategy retry = LayoutWriteHelper::RetryStrategyOf(*context->request);
  const Version logicalId = context->request->id.objectId;
  int32_t root = -1;

  if (current.type == Pointer::Data) {
    if (block == 0) {
      ORVIK_LOG_DEBUG(*context->managerContext->logger,
                      ">>> Add GC marker for rewrite single-block file: " << current);
      context->replacedPointers.insert(current);
    } else {
      // So far the file is a lone data block with no descriptor, so the old block becomes entry 0
      // of a new level 1 root.
      Descriptor leaf(1, logicalId, 0);
      leaf.SetPointer(0, current);
      root = LayoutCommonHelper::AddDescriptor(leaf, context);
    }
  } else if (current.type == Pointer::Descriptor) {
    Pointer pointer = current;
    while (pointer.type == Pointer::Descriptor) {
      const Descriptor descriptor = LayoutCommonHelper::GetDescriptor(pointer, context, retry);
      // Every visited descriptor is copied, also one that does not cover the
      // block: it becomes the child of the new root levels.
      const uint16_t index = LayoutCommonHelper::PrepareDescriptor(descriptor, pointer, context);
      // The walk runs from the top down, so the first copy is the root.
      if (root < 0) {
        root = index;
      }
      pointer = descriptor.GetPointerForBlock(block);
    }
  }

  if (block != 0) {
    uint8_t level = root >= 0 ? context->descriptors[static_cast<size_t>(root)].Level() : 0;
    uint64_t capacity = Descriptor::CalculateDescriptorCapacity(level);
    // If a level 1 root covers 128 blocks, block 20000 raises the capacity to 16384 and then to
    // 2097152, which adds two roots, of levels 2 and 3, each pointing to the one before.
    while (block >= capacity) {
      level = static_cast<uint8_t>(level + 1);
      capacity *= 128;
      if (root >= 0) {
        Descriptor top(level, logicalId, 0);
        top.Append(Pointer::MakeDescriptor(context->physId, {static_cast<uint32_t>(root), 0}, Version()));
        root = LayoutCommonHelper::AddDescriptor(top, context);
      } else if (block < capacity) {
        // Without an old tree there is nothing to link level by level, so only the level that
        // first covers the block gets a descriptor.
        root = LayoutCommonHelper::AddDescriptor(Descriptor(level, logicalId, 0), context);
      }
    }
  }

  LayoutWriteHelper::PlaceAndFinish(context, block, root, version);
}

void LayoutWriteHelperV3::CommitOperation(WriteOperation* operation, Layout::ManagerContext* context) {
  LayoutWriteHelper::CommitOperation(operation, context);
}

}  // namespace BlockStore

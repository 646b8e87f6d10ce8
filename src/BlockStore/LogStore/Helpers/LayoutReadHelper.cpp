#include "BlockStore/LogStore/Helpers/LayoutReadHelper.h"

#include <algorithm>
#include <sstream>
#include <string>

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorEvent.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/ScopedAction.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/KvTypes.h"

namespace BlockStore {

namespace {

constexpr uint64_t kBlockIdRange = uint64_t{1} << 32;

BlockLayout LayoutOf(uint32_t blockIndex, const ObjectLayout::Pointer& pointer) {
  return BlockLayout{blockIndex, pointer.physId, pointer.data.offset, pointer.data.size, pointer.ver};
}

std::string PathText(const ObjectLayout::LayoutPath& path) {
  std::ostringstream text;
  text << path;
  return text.str();
}

LayoutInfo ToLayoutInfo(const MetaLayoutInfo& meta) {
  LayoutInfo info;
  info.rootPointer = meta.layoutPointer;
  info.basePointer = meta.basePointer;
  info.fileSize = meta.externalMetadata.value;
  return info;
}

ObjectLayout::Descriptor FindCached(const ObjectLayout::DescriptorId& id, Layout::ManagerContext* context) {
  if (context->descriptorCache == nullptr) {
    return ObjectLayout::Descriptor();
  }
  const ObjectLayout::Descriptor* found = context->descriptorCache->Find(id);
  return found != nullptr ? *found : ObjectLayout::Descriptor();
}

}  // namespace

BlockLayout LayoutReadHelper::ReadBlockLayout(const LayoutInfo& info, uint32_t blockIndex, bool* endOfLayout,
                                              Layout::ManagerContext* context, ObjectStoreRetryStrategy retry) {
  if (info.basePointer.index() != 0) {
    if (info.rootPointer.has_value()) {
      ORVIK_THROW(NotImplementedException("Base pointer data overlaying the root pointer data is not implemented!"));
    }
    return ReadBlockLayoutBasePointer(info.basePointer, info.fileSize, blockIndex, endOfLayout);
  }
  if (!info.rootPointer.has_value()) {
    return BlockLayout();
  }
  const ObjectLayout::Pointer& root = *info.rootPointer;
  switch (root.type) {
    case ObjectLayout::Pointer::Nil:
      return BlockLayout();
    case ObjectLayout::Pointer::Data:
      return ReadBlockLayoutDataRootPointer(root, endOfLayout, blockIndex);
    default:
      return ReadBlockLayoutDescriptorRootPointer(root, blockIndex, endOfLayout, context, retry);
  }
}

BlockLayout LayoutReadHelper::ReadBlockLayoutBasePointer(const ObjectLayout::BasePointer& basePointer,
                                                         uint64_t fileSize, uint32_t blockIndex, bool* endOfLayout) {
  const auto kind = static_cast<int64_t>(basePointer.index());
  if (kind != 1 && kind != 2) {
    // A variant without a value has no alternative: its kind reads -1.
    const int64_t shown = basePointer.valueless_by_exception() ? -1 : kind;
    ORVIK_THROW(UnsupportedLayoutFeatureException("Unknown base pointer type: " + std::to_string(shown)));
  }
  const uint64_t blockSize = BlockBuffer::BlockDataSize();
  const uint64_t start = uint64_t{blockIndex} * blockSize;
  if (start >= fileSize) {
    if (endOfLayout != nullptr) {
      *endOfLayout = true;
    }
    return BlockLayout();
  }
  return BlockLayout{blockIndex, boost::uuids::uuid{}, start, std::min(blockSize, fileSize - start), Version()};
}

BlockLayout LayoutReadHelper::ReadBlockLayoutDataRootPointer(const ObjectLayout::Pointer& root, bool* endOfLayout,
                                                             uint32_t blockIndex) {
  if (endOfLayout != nullptr) {
    *endOfLayout = blockIndex != 0;
  }
  if (blockIndex != 0) {
    return BlockLayout();
  }
  return LayoutOf(0, root);
}

BlockLayout LayoutReadHelper::ReadBlockLayoutDescriptorRootPointer(const ObjectLayout::Pointer& root,
                                                                   uint32_t blockIndex, bool* endOfLayout,
                                                                   Layout::ManagerContext* context,
                                                                   ObjectStoreRetryStrategy retry) {
  if (endOfLayout != nullptr) {
    *endOfLayout = true;
  }
  ObjectLayout::Pointer current = root;
  ObjectLayout::LayoutPath path;
  while (current.type == ObjectLayout::Pointer::Descriptor) {
    ObjectLayout::Descriptor descriptor = GetDescriptor(current, context, retry);
    path.emplace_back(current, descriptor);
    if (descriptor.IsEmpty()) {
      ORVIK_THROW(BrokenLayoutException("Broken descriptor layout chain detected"), "opId=", context->opId,
                  "blockId=", blockIndex, "layoutPath=", PathText(path));
    }
    if (endOfLayout != nullptr && *endOfLayout) {
      // The last slot of an upper descriptor is decided one level down.
      const int32_t index = descriptor.GetPointerIndex(blockIndex);
      const size_t decided = descriptor.Level() == 1 ? descriptor.PointerCount() : descriptor.PointerCount() - 1;
      if (index >= 0 && static_cast<size_t>(index) < decided) {
        *endOfLayout = false;
      }
    }
    current = descriptor.GetPointerForBlock(blockIndex);
  }
  if (current.type == ObjectLayout::Pointer::Uninitialized) {
    return BlockLayout();
  }
  return LayoutOf(blockIndex, current);
}

std::vector<BlockLayout> LayoutReadHelper::ReadBlockLayouts(const LayoutInfo& info, const GetRequest& request,
                                                            Layout::ManagerContext* context) {
  const uint32_t first = request.interval.first;
  const uint32_t bound = request.interval.end;
  const uint32_t count = request.blockCount;
  const ObjectStoreRetryStrategy retry = (request.flags & GetRequest::kPrefetchRead) != 0
                                             ? ObjectStoreRetryStrategy::NoRetry
                                             : ObjectStoreRetryStrategy::RetryWithTimeout;
  // In 64 bits: a 32-bit sum wraps for a large count and would read
  // nothing at all. A range that leaves the block-id range is no request.
  const uint64_t wanted = uint64_t{first} + count;
  if (count != 0 && wanted > kBlockIdRange) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"), "firstBlock=", first, "blockCount=", count);
  }
  const uint64_t end = (count != 0 && wanted < bound) ? wanted : bound;
  std::vector<BlockLayout> layouts;
  if (end <= first) {
    return layouts;
  }
  layouts.reserve(static_cast<size_t>(end - first));
  const bool hasBasePointer = info.basePointer.index() != 0;
  for (uint64_t block = first; block < end; ++block) {
    bool endOfLayout = false;
    BlockLayout layout = ReadBlockLayout(info, static_cast<uint32_t>(block), &endOfLayout, context, retry);
    if (endOfLayout) {
      break;
    }
    if (hasBasePointer || !layout.physId.is_nil()) {
      layouts.push_back(layout);
    }
  }
  return layouts;
}

RequestLayout LayoutReadHelper::ReadRequestLayout(const GetRequest& request, Layout::ManagerContext* context) {
  const LayoutInfo info =
      ToLayoutInfo(context->fileLayoutManager->GetLayoutInfo(request.id.objectId, request.id.snapshotId));
  RequestLayout result;
  result.layouts = ReadBlockLayouts(info, request, context);
  result.basePointer = info.basePointer;
  result.fileSize = info.fileSize;
  return result;
}

void LayoutReadHelper::ReadBlockVersions(BlockVersionRequest* request, Layout::ManagerContext* context,
                                         ObjectStoreRetryStrategy retry) {
  const LayoutInfo info =
      ToLayoutInfo(context->fileLayoutManager->GetLayoutInfo(request->id, ExtendedObjectId::kNoSnapshot));
  for (BlockVersion& entry : request->entries) {
    entry.version = ReadBlockLayout(info, entry.blockIndex, nullptr, context, retry).version;
  }
}

ObjectLayout::Descriptor LayoutReadHelper::GetDescriptor(const ObjectLayout::Pointer& pointer,
                                                         Layout::ManagerContext* context,
                                                         ObjectStoreRetryStrategy retry) {
  ObjectLayout::Descriptor cached = GetCachedDescriptor(pointer, context);
  if (!cached.IsEmpty()) {
    ++context->performance->layoutHits;
    return cached;
  }
  ++context->performance->layoutMisses;
  if (context->descriptorReads == nullptr) {
    return TryFetchDescriptor(pointer, context, retry);
  }
  DescriptorReads& reads = *context->descriptorReads;
  const auto pending = reads.find(pointer.physId);
  if (pending != reads.end()) {
    const std::shared_ptr<ActorEvent> event = pending->second;
    event->Await();
    ObjectLayout::Descriptor shared = GetCachedDescriptor(pointer, context);
    if (!shared.IsEmpty()) {
      return shared;
    }
    // That read failed, or the object holds no such descriptor: this miss
    // reads it again with its own retry strategy and failure handling.
  }
  const auto event = std::make_shared<ActorEvent>(false);
  const bool registered = reads.emplace(pointer.physId, event).second;
  const ScopedAction ended([&reads, &pointer, &event, registered] {
    if (registered) {
      reads.erase(pointer.physId);
    }
    event->Set();
  });
  return TryFetchDescriptor(pointer, context, retry);
}

ObjectLayout::Descriptor LayoutReadHelper::GetCachedDescriptor(const ObjectLayout::Pointer& pointer,
                                                               Layout::ManagerContext* context) {
  return FindCached({pointer.physId, pointer.descr.index}, context);
}

ObjectLayout::Descriptor LayoutReadHelper::TryFetchDescriptor(const ObjectLayout::Pointer& pointer,
                                                              Layout::ManagerContext* context,
                                                              ObjectStoreRetryStrategy retry) {
  try {
    return FetchDescriptor(pointer, context, retry);
  } catch (const InvalidArgumentException&) {
    return ObjectLayout::Descriptor();
  } catch (const ObjectStoreException&) {
    return ObjectLayout::Descriptor();
  } catch (const SerializationException&) {
    if (!context->healingStrategy.has_value()) {
      return ObjectLayout::Descriptor();
    }
  }
  const HealingResult healed = ApplyHealingStrategy(pointer, *context->healingStrategy, context, retry);
  if (healed.success) {
    return healed.descriptor;
  }
  if (context->logger != nullptr) {
    ORVIK_LOG_WARNING(*context->logger, "[" << context->opId << "] Descriptor healing failed, physId="
                                            << boost::uuids::to_string(pointer.physId)
                                            << ", index=" << pointer.descr.index << ", error=" << healed.error);
  }
  return ObjectLayout::Descriptor();
}

ObjectLayout::Descriptor LayoutReadHelper::FetchDescriptor(const ObjectLayout::Pointer& pointer,
                                                           Layout::ManagerContext* context,
                                                           ObjectStoreRetryStrategy retry) {
  MutableBuffer buffer(pointer.descr.headerSize);
  const MemRange read = ReadPhysicalObject(pointer, &buffer, context, retry);
  ++context->performance->layoutReads;
  context->performance->layoutBytesRead += buffer.Size();
  // Only what the store filled counts: a short object must not be parsed
  // over bytes it never held.
  return DeserializeDescriptor(pointer, MemRange(buffer.Data(), std::min<uint64_t>(read.Size(), buffer.Size())),
                               context);
}

ObjectLayout::Descriptor LayoutReadHelper::DeserializeDescriptor(const ObjectLayout::Pointer& pointer,
                                                                 MemRange headerRange,
                                                                 Layout::ManagerContext* context) {
  ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  DeserializeAndCacheDescriptors(pointer, headerRange, &descriptors, context);
  if (pointer.descr.index < descriptors.size()) {
    return descriptors[pointer.descr.index];
  }
  ORVIK_THROW(InvalidArgumentException());
}

void LayoutReadHelper::DeserializeAndCacheDescriptors(const ObjectLayout::Pointer& pointer, MemRange headerRange,
                                                      ObjectLayout::ObjectSerializer::LayoutDescriptors* descriptors,
                                                      Layout::ManagerContext* context) {
  ObjectLayout::ObjectSerializer::Deserialize(ObjectLayout::SerializationContext::CreateCurrent(), headerRange,
                                              descriptors, 0);
  CacheDescriptors(pointer.physId, *descriptors, context);
}

ObjectLayout::ObjectSerializer::LayoutDescriptors LayoutReadHelper::DeserializeDescriptors(
    const ObjectLayout::SerializationContext& serializationContext, MemRange objectBytes,
    const ObjectLayout::ObjectSerializer::ObjectHeader& header) {
  if (header.dataOffset > objectBytes.Size()) {
    ORVIK_THROW(std::out_of_range("Offset and length exceed the original range's size"), 0, header.dataOffset,
                objectBytes.Size());
  }
  ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  ObjectLayout::ObjectSerializer::Deserialize(serializationContext, MemRange(objectBytes.Data(), header.dataOffset),
                                              &descriptors, 0);
  return descriptors;
}

void LayoutReadHelper::CacheDescriptors(const boost::uuids::uuid& objectId,
                                        const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                        Layout::ManagerContext* context) {
  if (context->descriptorCache == nullptr) {
    return;
  }
  for (size_t i = 0; i < descriptors.size(); ++i) {
    context->descriptorCache->Put({objectId, static_cast<uint32_t>(i)}, descriptors[i]);
  }
}

MemRange LayoutReadHelper::GetDescriptorsRange(MemRange objectBytes,
                                               const ObjectLayout::ObjectSerializer::ObjectHeader& header) {
  if (header.dataOffset < ObjectLayout::ObjectSerializer::kHeaderSize || header.dataOffset > objectBytes.Size()) {
    ORVIK_THROW(InvalidArgumentException("Invalid header.dataOffset value"));
  }
  return MemRange(objectBytes.Data() + ObjectLayout::ObjectSerializer::kHeaderSize,
                  header.dataOffset - ObjectLayout::ObjectSerializer::kHeaderSize);
}

HealingResult ApplyHealingStrategy(const ObjectLayout::Pointer& pointer, const HealingStrategy& strategy,
                                   Layout::ManagerContext* context, ObjectStoreRetryStrategy retry) {
  const auto cachedResult = [&]() -> std::optional<HealingResult> {
    ObjectLayout::Descriptor cached = LayoutReadHelper::GetCachedDescriptor(pointer, context);
    if (cached.IsEmpty()) {
      return std::nullopt;
    }
    HealingResult result;
    result.success = true;
    result.descriptor = std::move(cached);
    return result;
  };
  if (auto result = cachedResult()) {
    return *result;
  }
  const HealingData data = strategy.prepare(pointer, context, retry);
  if (data.applicable) {
    HealingResult healed = strategy.heal(pointer, context, data, retry);
    if (healed.success) {
      return healed;
    }
    return HealingResult("Healing strategy failed: " + healed.error);
  }
  if (auto result = cachedResult()) {
    return *result;
  }
  return HealingResult("Healing strategy not applicable");
}

}  // namespace BlockStore

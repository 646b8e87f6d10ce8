/*
 * Finds one descriptor of a stored object, in the cache or by reading the head of the object.
 * GetDescriptor asks GetCachedDescriptor first and on a miss goes through TryFetchDescriptor to a
 * read that parses the head and caches all its descriptors, so one read also serves later lookups
 * of the siblings. An empty descriptor means "not found" along the whole path, so callers have to
 * test IsEmpty.
 */
#include "BlockStore/LogStore/Writer/DescriptorReads.h"

#include <boost/uuid/uuid_io.hpp>

#include "BlockStore/LogStore/Writer/LayoutHealHelper.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

namespace BlockStore::DescriptorReads {

using ObjectLayout::Descriptor;
using ObjectLayout::Pointer;

Descriptor GetCachedDescriptor(const Pointer& pointer, Layout::ManagerContext* context) {
  if (context->descriptorCache == nullptr) {
    return Descriptor();
  }
  const Descriptor* found =
      context->descriptorCache->Find(ObjectLayout::DescriptorId{pointer.physId, pointer.descr.index});
  return found != nullptr ? *found : Descriptor();
}

Descriptor GetDescriptor(const Pointer& pointer, Layout::ManagerContext* context, ObjectStoreRetryStrategy retry) {
  Descriptor cached = GetCachedDescriptor(pointer, context);
  if (!cached.IsEmpty()) {
    ++context->performance->layoutHits;
    return cached;
  }
  ++context->performance->layoutMisses;
  return TryFetchDescriptor(pointer, context, retry);
}

namespace {

Descriptor FetchDescriptor(const Pointer& pointer, Layout::ManagerContext* context, ObjectStoreRetryStrategy retry) {
  // The buffer size limits the read, so the pointer must already carry the real header size of its
  // object; a smaller value would cut the head short.
  MutableBuffer head(pointer.descr.headerSize);
  const MemRange read = ReadPhysicalObject(pointer, &head, context, retry);
  ++context->performance->layoutReads;
  context->performance->layoutBytesRead += head.Size();
  ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  // Caching happens before the index is tested, so a bad index still leaves the parsed descriptors
  // cached. With 3 descriptors, index 2 is the last good one; index 3 throws, which
  // TryFetchDescriptor turns into an empty descriptor.
  DeserializeAndCacheDescriptors(pointer.physId, read, &descriptors, context);
  if (pointer.descr.index >= descriptors.size()) {
    ORVIK_THROW(InvalidArgumentException());
  }
  return descriptors[pointer.descr.index];
}

}  // namespace

Descriptor TryFetchDescriptor(const Pointer& pointer, Layout::ManagerContext* context,
                              ObjectStoreRetryStrategy retry) {
  try {
    return FetchDescriptor(pointer, context, retry);
  } catch (const InvalidArgumentException&) {
    return Descriptor();
  } catch (const ObjectStoreException&) {
    return Descriptor();
  } catch (const SerializationException&) {
    // With a strategy set, control leaves the handler and goes on to the healing below. That runs
    // outside the try block, so an exception thrown there reaches the caller.
    if (!context->healingStrategy) {
      return Descriptor();
    }
  }
  const HealingResult healed =
      LayoutHealHelper::ApplyHealingStrategy(pointer, *context->healingStrategy, context, retry);
  if (healed.success) {
    return healed.descriptor;
  }
  ORVIK_LOG_WARNING(*context->logger, "[" << context->opId << "] Descriptor healing failed, physId="
                                          << boost::uuids::to_string(pointer.physId)
                                          << ", index=" << pointer.descr.index << ", error=" << healed.error);
  return Descriptor();
}

void DeserializeAndCacheDescriptors(const boost::uuids::uuid& physId, const MemRange& range,
                                    ObjectLayout::ObjectSerializer::LayoutDescriptors* descriptors,
                                    Layout::ManagerContext* context) {
  ObjectLayout::ObjectSerializer::Deserialize(ObjectLayout::SerializationContext::CreateCurrent(), range,
                                              descriptors, 0);
  CacheDescriptors(physId, *descriptors, context);
}

void DeserializeDescriptors(const ObjectLayout::SerializationContext& serialization, const MemRange& range,
                            uint32_t dataOffset, ObjectLayout::ObjectSerializer::LayoutDescriptors* descriptors) {
  // Tested first so that the cut range cannot reach past the bytes at hand: a dataOffset of 300 on
  // 200 bytes throws, while 200 on 200 passes.
  if (range.Size() < dataOffset) {
    ORVIK_THROW(std::out_of_range("Offset and length exceed the original range's size"), 0, dataOffset,
                range.Size());
  }
  ObjectLayout::ObjectSerializer::Deserialize(serialization, MemRange(range.Data(), dataOffset), descriptors, 0);
}

void CacheDescriptors(const boost::uuids::uuid& physId,
                      const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                      Layout::ManagerContext* context) {
  if (context->descriptorCache == nullptr) {
    return;
  }
  // The position in the list becomes the index half of the key, the same number a pointer holds in
  // descr.index, so the list must be complete and in the object's order.
  for (size_t index = 0; index < descriptors.size(); ++index) {
    context->descriptorCache->Put(ObjectLayout::DescriptorId{physId, static_cast<uint32_t>(index)},
                                  descriptors[index]);
  }
}

}  // namespace BlockStore::DescriptorReads

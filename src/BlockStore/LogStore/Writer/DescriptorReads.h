// The descriptor reads the writers, the collection, healing and the log
// store's reads need: the descriptor cache first, then the head of the
// object (header and every descriptor, never block data), whose descriptors
// all go into the cache.
#pragma once

#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "ObjectLayout/Descriptor.h"
#include "ObjectLayout/ObjectSerializer.h"

namespace BlockStore::DescriptorReads {

/// The cached descriptor; an empty one when it is not cached.
ObjectLayout::Descriptor GetCachedDescriptor(const ObjectLayout::Pointer& pointer, Layout::ManagerContext* context);
/// The cache, counting a hit or a miss, then TryFetchDescriptor.
ObjectLayout::Descriptor GetDescriptor(const ObjectLayout::Pointer& pointer, Layout::ManagerContext* context,
                                       ObjectStoreRetryStrategy retry);
/// Reads the object's head and answers the pointer's descriptor; an empty
/// descriptor when the read or the parse fails (after healing, when the
/// context has a strategy and the object did not parse).
ObjectLayout::Descriptor TryFetchDescriptor(const ObjectLayout::Pointer& pointer, Layout::ManagerContext* context,
                                            ObjectStoreRetryStrategy retry);
/// Parses the head in `range` with the current context and caches every
/// descriptor under {physId, position}; SerializationException on damage.
void DeserializeAndCacheDescriptors(const boost::uuids::uuid& physId, const MemRange& range,
                                    ObjectLayout::ObjectSerializer::LayoutDescriptors* descriptors,
                                    Layout::ManagerContext* context);
/// The descriptors of the first dataOffset bytes of `range`, parsed with
/// `serialization`; std::out_of_range when the range is shorter.
void DeserializeDescriptors(const ObjectLayout::SerializationContext& serialization, const MemRange& range,
                            uint32_t dataOffset, ObjectLayout::ObjectSerializer::LayoutDescriptors* descriptors);
void CacheDescriptors(const boost::uuids::uuid& physId,
                      const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                      Layout::ManagerContext* context);

}  // namespace BlockStore::DescriptorReads

// Where the bytes of block N of a file lie. A file's layout is a root
// pointer (a data pointer for a file of one block, or a descriptor pointer
// at the top of a tree of descriptors stored inside the objects) or a base
// pointer (the file's data in one external object, read at block-size
// strides). The walk down the tree reads descriptors through the log store's
// descriptor cache and from object storage, hands unreadable ones to the
// healing strategy, and reports a broken chain with the path it walked.
#pragma once

#include <cstdint>
#include <vector>

#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/BlockLayout.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "Common/Buffers/MemRange.h"
#include "ObjectLayout/Descriptor.h"
#include "ObjectLayout/ObjectSerializer.h"
#include "ObjectLayout/Pointers.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace BlockStore {

/// Static operations over the context, on the log store's actor (the cache
/// and the counters are used without locks). Descriptors that cannot be had
/// come back empty; the walk then throws BrokenLayoutException "Broken
/// descriptor layout chain detected" with "opId=", "blockId=" and
/// "layoutPath=".
class LayoutReadHelper {
 public:
  /// The block's location; `endOfLayout` (may be null) is set true for a
  /// block past the end of the file's layout. NotImplementedException for a
  /// layout with both a base and a root pointer.
  static BlockLayout ReadBlockLayout(const LayoutInfo& info, uint32_t blockIndex, bool* endOfLayout,
                                     Layout::ManagerContext* context, ObjectStoreRetryStrategy retry);
  /// UnsupportedLayoutFeatureException "Unknown base pointer type: <kind>"
  /// for a variant holding no base pointer.
  static BlockLayout ReadBlockLayoutBasePointer(const ObjectLayout::BasePointer& basePointer, uint64_t fileSize,
                                                uint32_t blockIndex, bool* endOfLayout);
  static BlockLayout ReadBlockLayoutDataRootPointer(const ObjectLayout::Pointer& root, bool* endOfLayout,
                                                    uint32_t blockIndex);
  static BlockLayout ReadBlockLayoutDescriptorRootPointer(const ObjectLayout::Pointer& root, uint32_t blockIndex,
                                                          bool* endOfLayout, Layout::ManagerContext* context,
                                                          ObjectStoreRetryStrategy retry);
  /// The layouts of the request's blocks that have data (every block of a
  /// base-pointer file), in block order, up to the end of the layout. The
  /// range is the request's first block up to its bound, cut to its count
  /// when that is not 0; InvalidArgumentException when first + count leaves
  /// the 32-bit block-id range.
  static std::vector<BlockLayout> ReadBlockLayouts(const LayoutInfo& info, const GetRequest& request,
                                                   Layout::ManagerContext* context);
  static RequestLayout ReadRequestLayout(const GetRequest& request, Layout::ManagerContext* context);
  /// Sets each entry's version to its block's, the nil version for a block
  /// without data (live file).
  static void ReadBlockVersions(BlockVersionRequest* request, Layout::ManagerContext* context,
                                ObjectStoreRetryStrategy retry);

  /// Cache first ("totalLayoutHits"), else a fetch ("totalLayoutMisses");
  /// a miss of an object the context's descriptor reads show being read
  /// waits for that read and fetches only when it brought nothing.
  static ObjectLayout::Descriptor GetDescriptor(const ObjectLayout::Pointer& pointer,
                                                Layout::ManagerContext* context, ObjectStoreRetryStrategy retry);
  /// Empty when not cached.
  static ObjectLayout::Descriptor GetCachedDescriptor(const ObjectLayout::Pointer& pointer,
                                                      Layout::ManagerContext* context);
  /// FetchDescriptor with its failures turned into an empty descriptor;
  /// a SerializationException goes to the context's healing strategy first.
  static ObjectLayout::Descriptor TryFetchDescriptor(const ObjectLayout::Pointer& pointer,
                                                     Layout::ManagerContext* context,
                                                     ObjectStoreRetryStrategy retry);
  /// Reads the object's first headerSize bytes, parses and caches all its
  /// descriptors and answers the pointer's.
  static ObjectLayout::Descriptor FetchDescriptor(const ObjectLayout::Pointer& pointer,
                                                  Layout::ManagerContext* context, ObjectStoreRetryStrategy retry);
  /// InvalidArgumentException "Invalid argument" for an index past the
  /// object's descriptors.
  static ObjectLayout::Descriptor DeserializeDescriptor(const ObjectLayout::Pointer& pointer, MemRange headerRange,
                                                        Layout::ManagerContext* context);
  static void DeserializeAndCacheDescriptors(const ObjectLayout::Pointer& pointer, MemRange headerRange,
                                             ObjectLayout::ObjectSerializer::LayoutDescriptors* descriptors,
                                             Layout::ManagerContext* context);
  /// The descriptors of the object's first dataOffset bytes.
  static ObjectLayout::ObjectSerializer::LayoutDescriptors DeserializeDescriptors(
      const ObjectLayout::SerializationContext& serializationContext, MemRange objectBytes,
      const ObjectLayout::ObjectSerializer::ObjectHeader& header);
  static void CacheDescriptors(const boost::uuids::uuid& objectId,
                               const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                               Layout::ManagerContext* context);
  /// Bytes 32 .. dataOffset; InvalidArgumentException "Invalid
  /// header.dataOffset value" when that is no range of the bytes.
  static MemRange GetDescriptorsRange(MemRange objectBytes,
                                      const ObjectLayout::ObjectSerializer::ObjectHeader& header);
};

/// Runs a healing strategy for a descriptor pointer: a descriptor already
/// cached wins; else prepare, then heal when applicable. Catches nothing.
HealingResult ApplyHealingStrategy(const ObjectLayout::Pointer& pointer, const HealingStrategy& strategy,
                                   Layout::ManagerContext* context, ObjectStoreRetryStrategy retry);

}  // namespace BlockStore

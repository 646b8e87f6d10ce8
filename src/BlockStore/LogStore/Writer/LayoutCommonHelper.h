// A change of a file's layout (a block write, a truncation) is prepared in
// memory as one new immutable object: its descriptors, the file's new root
// pointer and the pointers the new layout stops using. The preparation state
// is a Context; LayoutCommonHelper holds what the writers, truncation,
// collection and healing share on it, and publishes the result into the
// write operation's pending layout.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "ObjectLayout/Descriptor.h"
#include "ObjectLayout/ObjectSerializer.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace BlockStore {

/// The text of BrokenLayoutException (Common/Exceptions.h) for a layout
/// chain that does not hold together.
inline constexpr const char* kBrokenLayoutChain = "Broken descriptor layout chain detected";

/// The in-memory preparation of one layout object; belongs to one operation
/// on the log store's actor.
struct Context {
  Layout::ManagerContext* managerContext = nullptr;  // not owned
  FileId logicalId;
  boost::uuids::uuid physId{};
  MutableBuffer* buffer = nullptr;  // not owned
  /// The empty pointer until set.
  ObjectLayout::Pointer rootPointer;
  /// Descriptor i of the object is element i.
  ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  /// Pointers the new layout no longer uses, in pointer order.
  std::set<ObjectLayout::Pointer> replacedPointers;
};

/// Static operations on a Context; see the file comment.
class LayoutCommonHelper {
 public:
  /// The index of the copy appended for `descriptor`, read through
  /// `pointer`. BrokenLayoutException ("opId=", "logicalId=", "pointer=")
  /// when the descriptor has no pointers; nothing is appended then.
  static uint16_t PrepareDescriptor(const ObjectLayout::Descriptor& descriptor, const ObjectLayout::Pointer& pointer,
                                    Context* context);
  /// Appends a copy and points its parents in the object at it.
  /// boost::numeric::positive_overflow beyond 65536 descriptors.
  static uint16_t AddDescriptor(const ObjectLayout::Descriptor& descriptor, Context* context);
  static void LinkParentDescriptors(uint16_t index, Context* context);
  /// Every pointer of level-2-and-above descriptors into the object gets
  /// the header size.
  static void SetDescriptorHeaderSize(uint32_t headerSize, Context* context);
  static void SetRootPointer(const ObjectLayout::Pointer& pointer, Context* context);
  static ObjectLayout::Pointer GetPreparedRootPointer(const Context* context);
  /// The pending layout's root when it has one, else the stored root, which
  /// becomes the pending layout's stored base when it has none yet.
  static ObjectLayout::Pointer GetCurrentRootPointer(const FileId& file, Context* context);
  /// The descriptor behind `pointer`: from the object being prepared, the
  /// descriptor cache, the pending layout, or object storage; an empty
  /// descriptor when it cannot be had.
  static ObjectLayout::Descriptor GetDescriptor(const ObjectLayout::Pointer& pointer, Context* context,
                                                ObjectStoreRetryStrategy retry);
  static ObjectLayout::Descriptor FindPendingDescriptor(const ObjectLayout::Pointer& pointer, Context* context);
  /// Header, descriptors and the blocks' stored bytes (aux area and data)
  /// into the context's buffer; counts one layout write.
  static MemRange SerializeObject(Context* context, const std::vector<MemRange>& blockBytes);
  /// 0 when the object's descriptors agree with the object, else the code
  /// of the first fault (1 to 5).
  static int CheckPhysicalObjectConsistency(const ObjectLayout::Pointer& pointer,
                                            const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors);
  /// The length of the data region of object `physId` from `dataOffset`:
  /// up to the furthest end of a data pointer into that object. Pointers
  /// into other objects (blocks a copy-on-write leaf shares) say nothing of
  /// this one.
  static uint64_t GetDataSize(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                              const boost::uuids::uuid& physId, uint64_t dataOffset);
  /// A replaced root marked noData makes its whole object a replaced pointer.
  static void AddReplacedDescriptorOnlyObject(const ObjectLayout::Pointer& replacedRoot, Context* context);
  /// Moves the prepared layout into the pending layout and resets the
  /// context. The manager context must have a pending layout.
  static void PublishContext(Context* context);
};

}  // namespace BlockStore

// The descriptors of a file's block tree. A descriptor of level L covers
// 128^L consecutive block ids with up to 128 slots of 128^(L-1) ids each; a
// level-1 slot points at one block's data, a higher slot at a descriptor one
// level down. Five levels cover the whole 32-bit block-id range. The byte
// form inside objects is DescriptorSerializer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/BasicTypes/Version.h"
#include "ObjectLayout/ObjectLayoutSupport.h"
#include "ObjectLayout/Pointers.h"

namespace ObjectLayout {

/// A value; one thread changes a descriptor at a time. Every failure is an
/// exception in the system's wrapper, raised before anything changes (but
/// see Init).
class Descriptor {
 public:
  /// The one defined flag: every descriptor of the object it was read from
  /// carries the same logical id.
  static constexpr uint32_t SingleLogicalId = 1;
  static constexpr uint32_t kMaxPointers = 128;
  static constexpr uint8_t kMaxLevel = 5;

  /// Level 0, nil id, no slots: the state a parse starts from, and the
  /// "descriptor that could not be had" of the readers.
  Descriptor() = default;
  /// Sets the fields, then Init (and fails as it does).
  Descriptor(uint8_t level, const Version& logicalId, uint32_t startBlockId);

  /// 128^(level-1) for levels 1 to 5; InvalidArgumentException "Invalid
  /// descriptor level" otherwise.
  static uint32_t CalculatePointerGranularity(uint8_t level);
  /// 128^level for levels 0 to 5; InvalidArgumentException "Invalid
  /// descriptor level" above.
  static uint64_t CalculateDescriptorCapacity(uint8_t level);
  /// The smallest level L >= 1 with blockId < 128^L.
  static uint8_t LevelForBlock(uint32_t blockId);

  /// Computes the granularity. AssertionFailedException "Uninitialized
  /// descriptor level" (level 0), "Already initialized", or "StartBlockId
  /// doesn't correspond to descriptor's level" (the granularity is stored
  /// before that last check).
  void Init();

  /// The slot covering blockId, or -1.
  int32_t GetPointerIndex(uint32_t blockId) const;
  /// A copy of the slot; an empty pointer past the last slot.
  /// AssertionFailedException "parameter 'index' out of bounds" above 127.
  Pointer GetPointer(uint16_t index) const;
  /// The slot covering blockId; an empty pointer when none does.
  Pointer GetPointerForBlock(uint32_t blockId) const;
  /// Stores the pointer, adding empty slots up to the index. The type must
  /// fit the level (Data at level 1, Descriptor above): else
  /// AssertionFailedException "Trying to set invalid pointer type".
  void SetPointer(uint16_t index, const Pointer& pointer);
  /// False, nothing changed, when no slot covers blockId.
  bool SetDataPointerForBlock(uint32_t blockId, const boost::uuids::uuid& physId, Pointer::DataPart data,
                              const Version& version);
  /// Stores a descriptor pointer with the nil version; false when no slot
  /// covers blockId.
  bool SetDescriptorPointerForBlock(uint32_t blockId, const boost::uuids::uuid& physId,
                                    Pointer::DescriptorPart descr);
  /// Empties a slot; clearing the last slot drops the empty slots before it.
  void ClearPointer(uint16_t index);
  /// AssertionFailedException "Trying to append invalid pointer type" or
  /// "Max number of layout pointers exceeded".
  void Append(const Pointer& pointer);

  /// Bytes of the descriptor in the object format, Version fields in the
  /// width of the current key-stack version.
  size_t GetSerializedSize() const;

  bool HasFlag(uint32_t flag) const { return (flags_ & flag) == flag; }
  void SetFlag(uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }

  uint8_t Level() const { return level_; }
  const Version& LogicalId() const { return logicalId_; }
  uint32_t StartBlockId() const { return startBlockId_; }
  uint64_t Granularity() const { return granularity_; }
  uint32_t Flags() const { return flags_; }
  const std::vector<Pointer>& Pointers() const { return pointers_; }
  size_t PointerCount() const { return pointers_.size(); }
  bool IsEmpty() const { return pointers_.empty(); }

  /// Level, logical id, start block, slot count, and each slot's physId,
  /// type, both 32-bit fields and version; granularity, flags and `noData`
  /// take no part.
  friend bool operator==(const Descriptor& a, const Descriptor& b);

 private:
  friend class DescriptorSerializer;

  static bool FitsLevel(uint8_t level, uint8_t type);
  void AppendSlot(const Pointer& pointer);

  Version logicalId_;
  uint64_t granularity_ = 0;
  uint32_t startBlockId_ = 0;
  uint32_t flags_ = 0;
  uint8_t level_ = 0;
  std::vector<Pointer> pointers_;
};

/// "Descriptor(level=<n>, logicalId=<id>, startBlockId=<n>, pointers=[...])".
std::ostream& operator<<(std::ostream& stream, const Descriptor& descriptor);

/// One descriptor of one object.
struct DescriptorId {
  boost::uuids::uuid physId{};
  uint32_t index = 0;

  friend bool operator==(const DescriptorId&, const DescriptorId&) = default;
};

/// "{<uuid>, <index>}".
std::ostream& operator<<(std::ostream& stream, const DescriptorId& id);

struct DescriptorIdHash {
  size_t operator()(const DescriptorId& id) const noexcept;
};

/// The descriptors met on the way down a file's tree, with the pointers that
/// led to them.
using LayoutPath = std::vector<std::pair<Pointer, Descriptor>>;

/// "[{<pointer>, descr.level=<n>, descr.startBlock=<n>}, {<pointer>, empty
/// descr}]".
std::ostream& operator<<(std::ostream& stream, const LayoutPath& path);

}  // namespace ObjectLayout

template <>
struct std::hash<ObjectLayout::DescriptorId> : ObjectLayout::DescriptorIdHash {};

// The byte form of one descriptor inside a layout object. Integers are
// little-endian, nothing is padded:
//   logicalId      V bytes (Version: counter, then node id)
//   level          1
//   startBlockId   4
//   pointer count  4   (1 .. 128)
//   per slot       physId 16 (all zero: an empty slot, the entry ends here)
//                  a 4, b 4   (level 1: data offset and size; above: the
//                              descriptor index and the object's header size)
//                  ver V      (level 1 only)
// V is 8 (6-byte counter, 2-byte node) or 12 (8 and 4): writers follow the
// current key-stack version, readers the object's layout version and the
// reading context.
#pragma once

#include <cstddef>

#include "Common/Buffers/MemRange.h"
#include "ObjectLayout/Descriptor.h"
#include "ObjectLayout/ObjectLayoutSupport.h"

class MutableBuffer;

namespace ObjectLayout {

/// Static, stateless, reentrant. Positions are byte offsets; each operation
/// returns the position behind what it wrote or read.
class DescriptorSerializer {
 public:
  /// SerializationException "Cannot serialize empty layout descriptor" for a
  /// descriptor without slots. The buffer grows as needed.
  static size_t Serialize(const SerializationContext& context, const Descriptor& descriptor, MutableBuffer* buffer,
                          size_t pos);
  /// Layout versions 2 and 3: reads the logical id, then DeserializeInternal.
  /// Any other version reads nothing and returns 0.
  static size_t Deserialize(const SerializationContext& context, ObjectLayoutVersion version, const MemRange& range,
                            Descriptor* descriptor, size_t pos);
  /// Level, start block, count and slots, then Init. SerializationException
  /// "Invalid layout level", "Layout pointer count cannot be zero", "Max
  /// number of layout pointers exceeded", "Serialization exception." or
  /// "Unable to deserialize Version" for bytes running short;
  /// InvalidArgumentException "Invalid descriptor level" above level 5;
  /// AssertionFailedException for a misaligned start block.
  static size_t DeserializeInternal(const SerializationContext& context, ObjectLayoutVersion version,
                                    const MemRange& range, Descriptor* descriptor, size_t pos);
};

}  // namespace ObjectLayout

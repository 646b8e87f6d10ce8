// Small routines the object layout of the block log store leans on: the
// serialisation context (which kelsum format a layout is written or read
// for, and which layout version a writer puts into the object header), the
// width of the versions in a serialised descriptor, the digest of the
// serialised descriptors and the text form of a descriptor's pointer list.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "Common/Kelsum/KelsumVersion.h"

/// The object header's layout version (1, 2 or 3), a 32-bit field.
enum class ObjectLayoutVersion : uint32_t { V1 = 1, V2 = 2, V3 = 3 };

namespace ObjectLayout {

/// A plain value: copied freely and passed by const reference.
struct SerializationContext {
  /// Layout version 3 for kelsum versions above 7, else 2 (the unknown
  /// version 0 included).
  explicit SerializationContext(KelsumVersion version);

  static SerializationContext Create(KelsumVersion version) { return SerializationContext(version); }
  /// The context of the mounted kelsum's version. Throws
  /// AssertionFailedException "Querying the kelsum version before it is
  /// known." while that version is unknown.
  static SerializationContext CreateCurrent();

  KelsumVersion kelsumVersion;
  ObjectLayoutVersion layoutVersion;
};

/// The key-stack version whose width the Version fields of a serialised
/// descriptor have: layout 3 gives 3; layout 2 gives 3 for kelsum version 7
/// and 2 otherwise; any other layout version gives 0 (unspecified, read
/// narrow).
KeyStackVersion GetKeyStackVersion(KelsumVersion kelsumVersion, ObjectLayoutVersion layoutVersion);

/// Writes the MD5 digest (RFC 1321) of `size` bytes at `data` into `digest`
/// and returns `digest`. No bytes give the digest of the empty input.
uint8_t* CalculateMD5(const void* data, uint64_t size, uint8_t (&digest)[16]);

/// Writes "[" then, for each pointer whose `type` is not 0 (0 marks an unset
/// slot), "[<index>]=" and the pointer's own text (its ToStream), separated
/// by ", ", then "]". Indices are the positions in the list, so unset slots
/// leave gaps. No line end.
template <typename Pointer>
std::ostream& PointersToStream(std::ostream& stream, const std::vector<Pointer>& pointers) {
  stream << "[";
  bool first = true;
  for (uint64_t index = 0; index < pointers.size(); ++index) {
    const Pointer& pointer = pointers[index];
    if (pointer.type == 0) {
      continue;
    }
    if (!first) {
      stream << ", ";
    }
    first = false;
    stream << "[" << index << "]=";
    pointer.ToStream(stream);
  }
  return stream << "]";
}

}  // namespace ObjectLayout

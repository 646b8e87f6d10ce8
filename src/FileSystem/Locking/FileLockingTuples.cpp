/*
 * Checks encoded tuples by stepping from tag to tag, without decoding a value. For each element
 * the walk works out the full encoded size, tag included, and moves on only when that many bytes
 * are left. A nested tuple is stepped over whole, so passing the walk says nothing about its
 * contents; they need a walk of their own.
 */
#include "FileSystem/Locking/FileLockingTuples.h"

#include <cstdint>

#include "Common/BasicTypes/Version.h"

namespace FileSystemLockingInternal {

bool IsWalkable(const ConstTuple& tuple) noexcept {
  const auto* position = reinterpret_cast<const uint8_t*>(tuple.Data());
  const uint8_t* const end = position + tuple.DataSize();
  while (position < end) {
    const uint64_t left = static_cast<uint64_t>(end - position);
    uint64_t size = 0;
    switch (static_cast<TupleElementType>(position[0])) {
      case TupleElementType::UInt8:
        size = 2;
        break;
      case TupleElementType::UInt32:
        size = 5;
        break;
      case TupleElementType::UInt64:
        size = 9;
        break;
      case TupleElementType::Version:
        size = uint64_t{Version::GetSerializedSize()} + 1;
        break;
      case TupleElementType::Uuid:
        size = 17;
        break;
      case TupleElementType::Any:
      case TupleElementType::Min:
      case TupleElementType::Max:
      case TupleElementType::Empty:
      case TupleElementType::AnySuffix:
        size = 1;
        break;
      case TupleElementType::Tuple:
      case TupleElementType::MemRange:
        if (left < 3) {
          return false;
        }
        // The length is little-endian and follows the tag: bytes 5 and 1 mean 5 + 256 = 261, so
        // the element takes 264 bytes.
        size = 3 + (uint64_t{position[1]} | uint64_t{position[2]} << 8);
        break;
      case TupleElementType::Tuple8:
      case TupleElementType::MemRange8:
        if (left < 2) {
          return false;
        }
        size = 2 + uint64_t{position[1]};
        break;
      case TupleElementType::Tuple32:
      case TupleElementType::MemRange32:
        if (left < 5) {
          return false;
        }
        // Widened to 64 bits before shifting, so a length near the 32-bit limit cannot wrap when
        // the header's 5 is added.
        size = 5 + (uint64_t{position[1]} | uint64_t{position[2]} << 8 | uint64_t{position[3]} << 16 |
                    uint64_t{position[4]} << 24);
        break;
      default:
        return false;
    }
    // Compared before the step, so position never passes end.
    if (size > left) {
      return false;
    }
    position += size;
  }
  return true;
}

bool IsNestedTuple(const TupleElement& element) noexcept {
  const TupleElementType type = element.GetType();
  return type == TupleElementType::Tuple || type == TupleElementType::Tuple8 || type == TupleElementType::Tuple32;
}

}  // namespace FileSystemLockingInternal

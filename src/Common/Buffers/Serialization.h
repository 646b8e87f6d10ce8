#pragma once

#include <cstdint>
#include <type_traits>

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"

/// Holds for the unsigned integer types (bool excluded) that Deserialize reads.
template <typename T>
struct UnsignedIntegralTypeTrait
    : std::bool_constant<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>> {};

namespace CommonInternal {
[[noreturn]] void ThrowDeserializeTooShort(uint64_t sourceSize, uint64_t offset, uint64_t width);
}  // namespace CommonInternal

/// Reads a T at the offset of the source in host byte order (no alignment
/// needed), stores it through `out` and returns offset + sizeof(T). Throws
/// SerializationException "Serialization exception." (source size, offset,
/// width) when the source is too short.
template <typename T>
requires UnsignedIntegralTypeTrait<T>::value uint64_t Deserialize(const MemRange& source, T* out, uint64_t offset) {
  constexpr uint64_t kWidth = sizeof(T);
  if (source.Size() < offset || source.Size() - offset < kWidth) {
    CommonInternal::ThrowDeserializeTooShort(source.Size(), offset, kWidth);
  }
  *out = MemRange(source.Data() + offset, source.Size() - offset).Read<T>();
  return offset + kWidth;
}

/// Reads the 16 bytes of a UUID as they stand; same rules as above.
uint64_t Deserialize(const MemRange& source, boost::uuids::uuid* out, uint64_t offset);

/// Copies the 16 bytes of the UUID to the offset of the target through its
/// Copy (an owning target grows, a fixed one too small throws "This buffer
/// cannot be expanded!"). Returns offset + 16.
uint64_t Serialize(const boost::uuids::uuid& uuid, BasicMutableBuffer* target, uint64_t offset);

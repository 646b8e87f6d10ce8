#pragma once

#include <cstdint>
#include <cstring>

namespace CommonInternal {
[[noreturn]] void ThrowSafeMemcpyNullPointer();
}  // namespace CommonInternal

/// Copies count bytes from source to destination (the ranges must not
/// overlap). A count of 0 does nothing and does not look at the pointers.
/// Throws AssertionFailedException "SafeMemcpy: Null pointer provided" when
/// a non-zero count comes with a null pointer. Every buffer copy and tuple
/// element read goes through here, so the checks stay inline.
inline void SafeMemcpy(void* destination, const void* source, uint64_t count) {
  if (count == 0) {
    return;
  }
  if (destination == nullptr || source == nullptr) [[unlikely]] {
    CommonInternal::ThrowSafeMemcpyNullPointer();
  }
  std::memcpy(destination, source, count);
}

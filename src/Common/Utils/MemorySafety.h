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

/// Scales a 64-bit count by a quotient in [0, 1] without overflow and
/// without losing the low bits: the two 32-bit halves are scaled apart in
/// double precision and joined, every step truncating toward zero. Quotient
/// 0 gives 0 and 1 the value itself. A quotient that is not finite or lies
/// outside [0, 1] throws AssertionFailedException "SafeScale: Invalid
/// quotient provided!".
uint64_t SafeScale(uint64_t value, double quotient);

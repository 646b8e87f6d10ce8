#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace CommonInternal {
// Kept out of line so that the typed read stays a few inline instructions.
[[noreturn]] void ThrowRangeTooShort();
}  // namespace CommonInternal

/// A run of T elements that somebody else owns: a pointer and an element count.
/// Ranges are values of two words; they are passed by value, copied freely and
/// never free anything. A null pointer with size 0 is the empty range.
///
/// The pointer is not const: a range handed out by a mutable buffer is written
/// through. A range built over read-only bytes must only be read.
template <typename T>
class Range {
 public:
  constexpr Range() noexcept = default;
  constexpr Range(std::nullptr_t, uint64_t size) noexcept : data_(nullptr), size_(size) {}
  constexpr Range(T* data, uint64_t size) noexcept : data_(data), size_(size) {}
  constexpr Range(const T* data, uint64_t size) noexcept : data_(const_cast<T*>(data)), size_(size) {}

  /// Byte ranges are also built over raw storage of any byte-sized type
  /// (unsigned char buffers, void pointers from system calls).
  Range(const void* data, uint64_t size) noexcept requires(sizeof(T) == 1)
      : data_(static_cast<T*>(const_cast<void*>(data))), size_(size) {}

  constexpr T* Data() const noexcept { return data_; }
  constexpr uint64_t Size() const noexcept { return size_; }
  constexpr bool IsEmpty() const noexcept { return size_ == 0; }
  constexpr T* Begin() const noexcept { return data_; }
  constexpr T* End() const noexcept { return data_ + size_; }

  /// Throws std::bad_cast (wrapped) when the range holds fewer bytes than a U.
  template <typename U>
  void VerifySize() const {
    if (size_ * sizeof(T) < sizeof(U)) [[unlikely]] {
      CommonInternal::ThrowRangeTooShort();
    }
  }

  /// Reads a U from the start of the range as the bytes lie in memory (host
  /// byte order, any alignment). Throws std::bad_cast (wrapped) when the range
  /// is shorter than a U.
  template <typename U>
  U Read() const {
    static_assert(std::is_trivially_copyable_v<U>);
    VerifySize<U>();
    U value;
    std::memcpy(&value, data_, sizeof(U));
    return value;
  }

 private:
  T* data_ = nullptr;
  uint64_t size_ = 0;
};

/// The byte range used throughout the system; its size is a byte count.
using MemRange = Range<char>;

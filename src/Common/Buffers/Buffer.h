#pragma once

#include <cstdint>
#include <iosfwd>

#include "Common/Buffers/MemRange.h"

/// The read-only interface of every byte buffer. Callers that only read take a
/// `const BufferBase&` (or share one through a shared pointer).
class BufferBase {
 public:
  virtual ~BufferBase() = default;

  /// First byte; null for an empty owning buffer.
  virtual const char* Data() const = 0;
  /// Byte count.
  virtual uint64_t Size() const = 0;
  virtual bool IsEmpty() const = 0;
  /// {Data(), Size()}.
  virtual MemRange GetRange() const = 0;
  /// The same pointer as Data().
  virtual const char* Begin() const = 0;
  /// One past the last byte.
  virtual const char* End() const = 0;

 protected:
  BufferBase() = default;
  BufferBase(const BufferBase&) = default;
  BufferBase& operator=(const BufferBase&) = default;
};

/// A read-only view {pointer, size} over bytes owned elsewhere; the bytes must
/// outlive the view. Copying copies the view, never the bytes.
class Buffer : public BufferBase {
 public:
  Buffer() = default;
  Buffer(const void* data, uint64_t size) noexcept
      : data_(static_cast<char*>(const_cast<void*>(data))), size_(size) {}
  explicit Buffer(MemRange range) noexcept : data_(range.Data()), size_(range.Size()) {}
  Buffer(const Buffer&) = default;
  Buffer& operator=(const Buffer&) = default;

  const char* Data() const override { return data_; }
  uint64_t Size() const override { return size_; }
  bool IsEmpty() const override { return size_ == 0; }
  MemRange GetRange() const override { return MemRange(data_, size_); }
  const char* Begin() const override { return data_; }
  const char* End() const override { return data_ + size_; }

  /// The byte at the index. Throws std::out_of_range "Argument larger than
  /// size" (extras: index, size) unless index < Size().
  char At(uint64_t index) const;

  /// Unsigned byte-wise comparison of the common prefix (memcmp's own value
  /// when it differs); then the shorter one orders first (-1 / 0 / 1).
  int Compare(MemRange range) const;

 protected:
  // The byte array is owned by a subclass (MutableBuffer) or by nobody.
  char* data_ = nullptr;
  uint64_t size_ = 0;
};

/// Writes each byte as two upper-case hexadecimal digits followed by a blank
/// ("0A FF "). Leaves the stream decimal with upper case off; the fill
/// character stays '0'.
std::ostream& operator<<(std::ostream& stream, const BufferBase& buffer);

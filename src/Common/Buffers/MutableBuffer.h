#pragma once

#include <cstdint>
#include <utility>

#include "Common/Buffers/Buffer.h"

/// The mutable interface that stores, readers, decompressors and decryptors
/// fill. Whether a write past the end grows the buffer is decided by the
/// concrete class: an owning MutableBuffer grows exactly, a BasicMutableBuffer
/// over fixed storage throws "This buffer cannot be expanded!".
///
/// Every operation reaches the bytes and the size through the virtual
/// accessors (Begin, Size), so a subclass overriding them is honoured.
class MutableBufferBase : public Buffer {
 public:
  using Buffer::At;
  using Buffer::Begin;
  using Buffer::Data;
  using Buffer::End;

  /// Writable access to the bytes; the storage of a mutable buffer is writable
  /// by construction.
  char* Data() { return const_cast<char*>(static_cast<const Buffer&>(*this).Data()); }
  char* Begin() { return const_cast<char*>(static_cast<const Buffer&>(*this).Begin()); }
  char* End() { return const_cast<char*>(static_cast<const Buffer&>(*this).End()); }

  /// The bytes [offset, offset + length); length 0 means up to the end. Never
  /// grows. Throws std::out_of_range "The offset should not be greater than
  /// size" (offset, size) or "Offset plus len should not exceed size"
  /// (offset, length, size).
  virtual MemRange GetBuffer(uint64_t offset = 0, uint64_t length = 0) const = 0;

  /// Copies the source (or its first `length` bytes; 0 = all of it) to the
  /// offset, growing through SetBufferSize when needed. Returns the bytes
  /// written. Throws std::out_of_range "len cannot be greater than the size of
  /// the source buffer" (length, source size), or what SetBufferSize throws.
  virtual MemRange Copy(MemRange source, uint64_t offset = 0, uint64_t length = 0) = 0;

  /// Sets length bytes from the offset to the low 8 bits of value (length 0 =
  /// up to the end), growing through SetBufferSize when needed.
  virtual MemRange Fill(int value, uint64_t offset = 0, uint64_t length = 0) = 0;

  /// Writable pointer to the byte at the index; an index at or beyond the end
  /// first calls SetBufferSize(index + 1).
  virtual char* At(uint64_t index) = 0;

  /// Forgets (or, for an owning buffer, frees) the storage: null and size 0.
  virtual void Reset() = 0;

  /// SetBufferSize(size); subclasses override it where growing must also
  /// clear the new bytes.
  virtual void Resize(uint64_t size) = 0;

  /// Changes the size; see the concrete classes for what is allowed.
  virtual void SetBufferSize(uint64_t size) = 0;

 protected:
  MutableBufferBase() = default;
  MutableBufferBase(void* data, uint64_t size) noexcept : Buffer(data, size) {}
  MutableBufferBase(const MutableBufferBase&) = default;
  MutableBufferBase& operator=(const MutableBufferBase&) = default;
};

/// A writable view over storage that it does not own (a caller's memory, a
/// cache page, a block's data area). It copies, fills and resets but never
/// changes its size: growing throws std::out_of_range "This buffer cannot be
/// expanded!", shrinking NotImplementedException "This operation is not
/// implemented.". The storage must outlive the view.
class BasicMutableBuffer : public MutableBufferBase {
 public:
  BasicMutableBuffer() = default;
  BasicMutableBuffer(void* data, uint64_t size) noexcept : MutableBufferBase(data, size) {}
  explicit BasicMutableBuffer(MemRange range) noexcept : MutableBufferBase(range.Data(), range.Size()) {}
  BasicMutableBuffer(const BasicMutableBuffer&) = default;
  BasicMutableBuffer& operator=(const BasicMutableBuffer&) = default;

  MemRange GetBuffer(uint64_t offset = 0, uint64_t length = 0) const override;
  MemRange Copy(MemRange source, uint64_t offset = 0, uint64_t length = 0) override;
  MemRange Fill(int value, uint64_t offset = 0, uint64_t length = 0) override;
  char* At(uint64_t index) override;
  using MutableBufferBase::At;
  void Reset() override;
  void Resize(uint64_t size) override;
  void SetBufferSize(uint64_t size) override;

  /// Sizes the target for a copy of `length` bytes (0 = source_size) to the
  /// offset and returns the count to copy. Components that assemble a buffer
  /// from several pieces call it once, then CopyImpl per piece.
  uint64_t CopyPrepare(uint64_t sourceSize, uint64_t offset, uint64_t length);

  /// Copies `length` bytes of the source to Begin() + offset without a bounds
  /// check (CopyPrepare comes first). Returns the bytes written.
  MemRange CopyImpl(MemRange source, uint64_t offset, uint64_t length) const;

  /// Checks [offset, offset + length) against Size() and returns the length
  /// actually covered (length 0 = up to the end).
  uint64_t GetBufferPrepare(uint64_t offset, uint64_t length) const;
};

/// A buffer that owns its storage, always exactly Size() bytes (there is no
/// separate capacity). Growth is exact, so code that assembles a buffer from
/// parts reserves the final size first. Empty: null pointer and size 0.
/// Copies copy the bytes; moves leave the source empty.
class MutableBuffer : public BasicMutableBuffer {
 public:
  MutableBuffer() = default;
  /// Allocates exactly `size` uninitialised bytes.
  explicit MutableBuffer(uint64_t size);
  /// Allocates exactly the range's size and copies its bytes.
  explicit MutableBuffer(MemRange range);
  MutableBuffer(const MutableBuffer& other);
  MutableBuffer(MutableBuffer&& other) noexcept;
  MutableBuffer& operator=(const MutableBuffer& other);
  MutableBuffer& operator=(MutableBuffer&& other) noexcept;
  ~MutableBuffer() override;

  void Reset() override;

  /// Reallocates to exactly `size` bytes and keeps the first min(old, new)
  /// bytes; new bytes are not initialised. Throws std::bad_alloc (the buffer
  /// unchanged) when allocation fails or size exceeds the signed 64-bit range.
  void SetBufferSize(uint64_t size) override;

 private:
  void Free() noexcept;
};

/// The first and last key of a key range, owned so that the range can outlive
/// the keys it was made from: MutableBufferPair(MutableBuffer(first), MutableBuffer(last)).
using MutableBufferPair = std::pair<MutableBuffer, MutableBuffer>;

#include "Common/Buffers/MutableBuffer.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/MemorySafety.h"

namespace {

// End positions saturate instead of wrapping: a write ending beyond 2^64 then
// asks for an impossible size (and fails) instead of landing inside the buffer.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

char* Allocate(uint64_t size) {
  if (size == 0) {
    return nullptr;
  }
  if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    ORVIK_THROW(std::bad_alloc());
  }
  return std::allocator<char>().allocate(size);
}

void Deallocate(char* data, uint64_t size) noexcept {
  if (data != nullptr) {
    std::allocator<char>().deallocate(data, size);
  }
}

}  // namespace

// ---- BasicMutableBuffer -----------------------------------------------------

uint64_t BasicMutableBuffer::GetBufferPrepare(uint64_t offset, uint64_t length) const {
  const uint64_t size = Size();
  if (offset > size) {
    ORVIK_THROW(std::out_of_range("The offset should not be greater than size"), offset, size);
  }
  if (length == 0) {
    return size - offset;
  }
  // Compared without forming offset + length, which could wrap.
  if (length > size - offset) {
    ORVIK_THROW(std::out_of_range("Offset plus len should not exceed size"), offset, length, size);
  }
  return length;
}

MemRange BasicMutableBuffer::GetBuffer(uint64_t offset, uint64_t length) const {
  const uint64_t covered = GetBufferPrepare(offset, length);
  return MemRange(Begin() + offset, covered);
}

uint64_t BasicMutableBuffer::CopyPrepare(uint64_t sourceSize, uint64_t offset, uint64_t length) {
  ORVIK_PROFILE_FUNCTION();
  uint64_t count = sourceSize;
  if (length != 0) {
    if (sourceSize < length) {
      ORVIK_THROW(std::out_of_range("len cannot be greater than the size of the source buffer"), length, sourceSize);
    }
    count = length;
  }
  const uint64_t end = SaturatingAdd(offset, count);
  if (Size() < end) {
    SetBufferSize(end);
  }
  return count;
}

MemRange BasicMutableBuffer::CopyImpl(MemRange source, uint64_t offset, uint64_t length) const {
  ORVIK_PROFILE_FUNCTION();
  char* target = const_cast<char*>(Begin()) + offset;
  SafeMemcpy(target, source.Data(), length);
  return MemRange(target, length);
}

MemRange BasicMutableBuffer::Copy(MemRange source, uint64_t offset, uint64_t length) {
  const uint64_t count = CopyPrepare(source.Size(), offset, length);
  return CopyImpl(source, offset, count);
}

MemRange BasicMutableBuffer::Fill(int value, uint64_t offset, uint64_t length) {
  uint64_t end;
  if (length == 0) {
    if (offset < Size()) {
      length = Size() - offset;
      end = Size();
    } else {
      end = offset;
    }
  } else {
    end = SaturatingAdd(offset, length);
  }
  if (Size() < end) {
    SetBufferSize(end);
  }
  char* target = Begin() + offset;
  if (length != 0) {
    std::memset(target, value & 0xFF, length);
  }
  return MemRange(target, length);
}

char* BasicMutableBuffer::At(uint64_t index) {
  if (index >= Size()) {
    SetBufferSize(SaturatingAdd(index, 1));
  }
  return Begin() + index;
}

void BasicMutableBuffer::Reset() {
  data_ = nullptr;
  size_ = 0;
}

void BasicMutableBuffer::Resize(uint64_t size) { SetBufferSize(size); }

void BasicMutableBuffer::SetBufferSize(uint64_t size) {
  // The storage is someone else's: its size is the field, whatever a
  // subclass reports through Size().
  if (size > size_) {
    ORVIK_THROW(std::out_of_range("This buffer cannot be expanded!"));
  }
  if (size < size_) {
    ORVIK_THROW(NotImplementedException("This operation is not implemented."));
  }
}

// ---- MutableBuffer ----------------------------------------------------------

MutableBuffer::MutableBuffer(uint64_t size) : BasicMutableBuffer(Allocate(size), size) {}

MutableBuffer::MutableBuffer(MemRange range) : BasicMutableBuffer(Allocate(range.Size()), range.Size()) {
  SafeMemcpy(data_, range.Data(), size_);
}

MutableBuffer::MutableBuffer(const MutableBuffer& other) : BasicMutableBuffer(Allocate(other.size_), other.size_) {
  SafeMemcpy(data_, other.data_, size_);
}

MutableBuffer::MutableBuffer(MutableBuffer&& other) noexcept : BasicMutableBuffer(other.data_, other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MutableBuffer& MutableBuffer::operator=(const MutableBuffer& other) {
  if (data_ == other.data_ && size_ == other.size_) {
    return *this;
  }
  // Allocate first so that a failed allocation leaves this buffer as it was.
  char* data = Allocate(other.size_);
  SafeMemcpy(data, other.data_, other.size_);
  Free();
  data_ = data;
  size_ = other.size_;
  return *this;
}

MutableBuffer& MutableBuffer::operator=(MutableBuffer&& other) noexcept {
  if (data_ == other.data_ && size_ == other.size_) {
    return *this;
  }
  Free();
  data_ = other.data_;
  size_ = other.size_;
  other.data_ = nullptr;
  other.size_ = 0;
  return *this;
}

MutableBuffer::~MutableBuffer() { Free(); }

void MutableBuffer::Free() noexcept {
  Deallocate(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void MutableBuffer::Reset() { Free(); }

void MutableBuffer::SetBufferSize(uint64_t size) {
  ORVIK_PROFILE_FUNCTION();
  if (size == Size()) {
    return;
  }
  MutableBuffer resized(size);
  const uint64_t kept = std::min(Size(), size);
  const uint64_t count = resized.CopyPrepare(kept, 0, 0);
  resized.CopyImpl(MemRange(Begin(), kept), 0, count);
  Free();
  data_ = resized.data_;
  size_ = resized.size_;
  resized.data_ = nullptr;
  resized.size_ = 0;
}

#include "Common/Utils/Lz4Compressor.h"

#include <limits>

#include <boost/format.hpp>
#include <lz4.h>

namespace {

constexpr const char* kName = "lz4";

// The library takes lengths as int. A capacity beyond that is offered only up
// to INT_MAX (the library never writes past what it is offered); a source
// beyond it cannot be one block, so the caller sees the failure result.
constexpr uint64_t kMaxLibraryLength = static_cast<uint64_t>(std::numeric_limits<int>::max());

int Capacity(uint64_t size) { return static_cast<int>(std::min(size, kMaxLibraryLength)); }

}  // namespace

std::string Lz4Compressor::GetDescription() const {
  if (acceleration_ == 1) {
    return kName;
  }
  return (boost::format("%s (acceleration %d)") % kName % acceleration_).str();
}

MemRange Lz4Compressor::Compress(const BufferBase& input, BasicMutableBuffer* output, uint64_t size) {
  if (size == 0) {
    size = input.Size();
  }
  const MemRange target = output->GetBuffer(0, 0);
  // Reading beyond the input, or a length the library would see truncated,
  // is refused rather than handed on.
  if (size > input.Size() || size > kMaxLibraryLength) {
    return MemRange(output->Data(), 0);
  }
  const int compressed = LZ4_compress_fast(input.Data(), target.Data(), static_cast<int>(size),
                                           Capacity(output->Size()), acceleration_);
  return MemRange(output->Data(), static_cast<uint64_t>(compressed));
}

MemRange Lz4Compressor::Decompress(const BufferBase& input, BasicMutableBuffer* output, uint64_t size) {
  if (size == 0) {
    size = input.Size();
  }
  const MemRange target = output->GetBuffer(0, 0);
  if (size > input.Size() || size > kMaxLibraryLength) {
    return MemRange();
  }
  const int decompressed =
      LZ4_decompress_safe(input.Data(), target.Data(), static_cast<int>(size), Capacity(output->Size()));
  if (decompressed <= 0) {
    return MemRange();
  }
  return MemRange(output->Data(), static_cast<uint64_t>(decompressed));
}

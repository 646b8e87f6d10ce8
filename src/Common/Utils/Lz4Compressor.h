#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Common/Buffers/Buffer.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"

/// Compresses one byte buffer into another and back. The output goes into the
/// output buffer's existing storage, which is never grown: callers size it
/// first. No header, length or checksum is written: the caller keeps the
/// uncompressed length and offers at least that much output to Decompress.
class BufferCompressor {
 public:
  virtual ~BufferCompressor() = default;

  virtual std::string GetDescription() const = 0;

  /// Compresses the first `size` bytes of the input (0 = all) into the output.
  /// Returns {output data, compressed length}; the length is 0 when the data
  /// does not fit into the output or cannot be compressed.
  virtual MemRange Compress(const BufferBase& input, BasicMutableBuffer* output, uint64_t size = 0) = 0;

  /// Decompresses the first `size` bytes of the input (0 = all), one block,
  /// into the output. Returns {output data, decompressed length}, or {null, 0}
  /// when the block is malformed or truncated or the output too small.
  virtual MemRange Decompress(const BufferBase& input, BasicMutableBuffer* output, uint64_t size = 0) = 0;

  virtual int32_t GetAcceleration() const = 0;
  virtual void SetAcceleration(int32_t acceleration) = 0;
};

using BufferCompressorPtr = std::unique_ptr<BufferCompressor>;

/// LZ4 raw block format, "fast" compression with an acceleration factor (1 is
/// the library's default effort; larger is faster and compresses less).
/// Holds no state besides the factor: concurrent calls with different output
/// buffers are safe. Nothing is allocated on the heap.
class Lz4Compressor : public BufferCompressor {
 public:
  explicit Lz4Compressor(int32_t acceleration = 1) : acceleration_(acceleration) {}

  /// "lz4", or "lz4 (acceleration N)" for a factor other than 1.
  std::string GetDescription() const override;
  MemRange Compress(const BufferBase& input, BasicMutableBuffer* output, uint64_t size = 0) override;
  MemRange Decompress(const BufferBase& input, BasicMutableBuffer* output, uint64_t size = 0) override;
  int32_t GetAcceleration() const override { return acceleration_; }
  /// Stored unchecked; the library treats values below 1 as 1.
  void SetAcceleration(int32_t acceleration) override { acceleration_ = acceleration; }

 private:
  int32_t acceleration_;
};

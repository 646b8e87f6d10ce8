// An output stream into a fixed memory range, for text that must be composed
// without growing a heap buffer (the crash report).
#pragma once

#include <cstdint>
#include <ostream>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MemRangeStreamBuf.h"

/// Writes into `range` from its start; what does not fit is dropped (the
/// stream goes into its failed state and ignores further output). The range
/// must outlive the stream. One thread at a time.
class MemRangeOStream : public std::ostream {
 public:
  explicit MemRangeOStream(MemRange range);
  ~MemRangeOStream() override;

  MemRangeOStream(const MemRangeOStream&) = delete;
  MemRangeOStream& operator=(const MemRangeOStream&) = delete;

  /// The number of bytes written so far, at most the range's size; also
  /// after the stream has failed.
  uint64_t Written();

 private:
  MemRangeStreamBuf buffer_;
};

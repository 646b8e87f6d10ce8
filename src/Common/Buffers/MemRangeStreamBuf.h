#pragma once

#include <streambuf>

#include "Common/Buffers/MemRange.h"

/// A character stream buffer over a fixed range of memory, so the standard
/// streams can read a range's bytes or write into it. Reading yields the
/// range's bytes and then end of file; writing overwrites the range from its
/// start and fails once the range is full: the range is never grown.
/// The range's storage must outlive the stream buffer. One thread at a time.
class MemRangeStreamBuf : public std::streambuf {
 public:
  explicit MemRangeStreamBuf(MemRange range);

  MemRangeStreamBuf(const MemRangeStreamBuf&) = delete;
  MemRangeStreamBuf& operator=(const MemRangeStreamBuf&) = delete;

  const MemRange& GetRange() const { return range_; }

 protected:
  /// Positions are limited to [0, size]; a target outside fails with
  /// pos_type(off_type(-1)) and moves nothing. A seek from the current
  /// position must name exactly one of input or output.
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

 private:
  MemRange range_;
};

// An iostream over a fixed range of caller memory: how object bodies go to
// and come from the HTTP layer without a copy of their own.
#pragma once

#include <iostream>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MemRangeStreamBuf.h"

/// Reading yields the range's bytes; writing fills it from its start and
/// fails at its end (the range never grows); seeking stays within it. The
/// memory must outlive the stream. One thread at a time.
class MemRangeStream : public std::iostream {
 public:
  explicit MemRangeStream(MemRange range);
  ~MemRangeStream() override;

 private:
  MemRangeStreamBuf buffer_;
};

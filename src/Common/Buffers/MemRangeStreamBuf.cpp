#include "Common/Buffers/MemRangeStreamBuf.h"

#include <climits>
#include <cstdint>

namespace {

const MemRangeStreamBuf::pos_type kSeekFailed = MemRangeStreamBuf::pos_type(MemRangeStreamBuf::off_type(-1));

}  // namespace

MemRangeStreamBuf::MemRangeStreamBuf(MemRange range) : range_(range) {
  setg(range_.Begin(), range_.Begin(), range_.End());
  setp(range_.Begin(), range_.End());
}

MemRangeStreamBuf::pos_type MemRangeStreamBuf::seekpos(pos_type position, std::ios_base::openmode mode) {
  // Compared as unsigned, so a negative position counts as beyond the end.
  const uint64_t target = static_cast<uint64_t>(static_cast<off_type>(position));
  if (target > range_.Size()) {
    return kSeekFailed;
  }
  if (mode & std::ios_base::in) {
    setg(range_.Begin(), range_.Begin() + target, range_.End());
  }
  if (mode & std::ios_base::out) {
    setp(range_.Begin(), range_.End());
    // pbump takes an int; ranges may be larger.
    uint64_t remaining = target;
    while (remaining > 0) {
      const int step = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
      pbump(step);
      remaining -= static_cast<uint64_t>(step);
    }
  }
  return pos_type(static_cast<off_type>(target));
}

MemRangeStreamBuf::pos_type MemRangeStreamBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                       std::ios_base::openmode mode) {
  switch (direction) {
    case std::ios_base::beg:
      return seekpos(pos_type(offset), mode);
    case std::ios_base::end:
      return seekpos(pos_type(static_cast<off_type>(range_.Size()) + offset), mode);
    case std::ios_base::cur: {
      off_type current;
      if (mode == std::ios_base::in) {
        current = gptr() - range_.Begin();
      } else if (mode == std::ios_base::out) {
        current = pptr() - range_.Begin();
      } else {
        return kSeekFailed;
      }
      return seekpos(pos_type(current + offset), mode);
    }
    default:
      return kSeekFailed;
  }
}

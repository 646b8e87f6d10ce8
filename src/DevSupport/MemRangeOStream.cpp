#include "DevSupport/MemRangeOStream.h"

MemRangeOStream::MemRangeOStream(MemRange range) : std::ostream(nullptr), buffer_(range) { rdbuf(&buffer_); }

MemRangeOStream::~MemRangeOStream() = default;

uint64_t MemRangeOStream::Written() {
  // Asked of the buffer, not through tellp, which gives -1 once the stream
  // has failed on a full range.
  const auto position = buffer_.pubseekoff(0, std::ios_base::cur, std::ios_base::out);
  return position < 0 ? 0 : static_cast<uint64_t>(static_cast<std::streamoff>(position));
}

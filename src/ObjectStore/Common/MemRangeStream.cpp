#include "ObjectStore/Common/MemRangeStream.h"

// The base is built before the member buffer, so it starts without one.
MemRangeStream::MemRangeStream(MemRange range) : std::iostream(nullptr), buffer_(range) { rdbuf(&buffer_); }

MemRangeStream::~MemRangeStream() = default;

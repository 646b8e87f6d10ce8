// The field writers and readers the layout serialisers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ObjectLayout/ObjectLayoutSupport.h"

namespace ObjectLayout::LayoutBytes {

/// Writes an unsigned integer little-endian at pos through the buffer's copy
/// (an owning buffer grows); returns pos + sizeof(T). Hosts are
/// little-endian.
template <typename T>
requires std::is_unsigned_v<T> size_t Write(BasicMutableBuffer* buffer, size_t pos, T value) {
  buffer->Copy(MemRange(&value, sizeof(T)), pos, sizeof(T));
  return pos + sizeof(T);
}

/// Reads a Version field in the width that the layout version and the
/// reading context give (see GetKeyStackVersion). SerializationException
/// "Unable to deserialize Version" when the range runs short.
size_t ReadVersion(const SerializationContext& context, ObjectLayoutVersion version, const MemRange& range,
                   size_t pos, Version* out);

}  // namespace ObjectLayout::LayoutBytes

// The keys under which application locks (and the older format's file
// locks) lock files and their bytes:
//   a byte position   [u8 1, V file, u64 position]
//   the whole file    [u8 2, V file]
// A byte range is the closed range from the key of its first byte to the key
// of its last; a whole file is the one-key range of its whole-file key.
#pragma once

#include <cstdint>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleRange.h"

namespace FileLockKeys {

inline constexpr uint8_t kBytePositionKind = 1;
inline constexpr uint8_t kWholeFileKind = 2;

Tuple BytePositionKey(const FileId& file, uint64_t position);
Tuple WholeFileKey(const FileId& file);
/// The start and end key of the bytes first..last.
MutableBufferPair ByteRangeKeys(const FileId& file, uint64_t first, uint64_t last);
/// From (1, file, __min__) to (1, file, __max__): every byte range of the file.
TupleRange AllByteRanges(const FileId& file);

/// Element 1 of a key.
FileId GetFileId(const ConstTuple& key);
/// Whether element 0 of a key is the byte-position kind.
bool IsBytePosition(const ConstTuple& key);
/// Element 2 of a byte-position key.
uint64_t GetPosition(const ConstTuple& key);

}  // namespace FileLockKeys

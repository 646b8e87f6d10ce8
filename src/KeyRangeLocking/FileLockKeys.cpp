#include "KeyRangeLocking/FileLockKeys.h"

#include "Common/Tuple/TupleElement.h"

namespace FileLockKeys {

namespace {

Tuple FilePrefix(uint8_t kind, const FileId& file) {
  Tuple key;
  key.Append(TupleElement(kind));
  key.Append(TupleElement(static_cast<const Version&>(file)));
  return key;
}

}  // namespace

Tuple BytePositionKey(const FileId& file, uint64_t position) {
  return Tuple(FilePrefix(kBytePositionKind, file), TupleElement(position));
}

Tuple WholeFileKey(const FileId& file) { return FilePrefix(kWholeFileKind, file); }

MutableBufferPair ByteRangeKeys(const FileId& file, uint64_t first, uint64_t last) {
  return {MutableBuffer(BytePositionKey(file, first).GetRange()),
          MutableBuffer(BytePositionKey(file, last).GetRange())};
}

TupleRange AllByteRanges(const FileId& file) {
  const Tuple prefix = FilePrefix(kBytePositionKind, file);
  const Tuple start(prefix, TupleElement::Min());
  const Tuple end(prefix, TupleElement::Max());
  return TupleRange(start.GetRange(), end.GetRange());
}

FileId GetFileId(const ConstTuple& key) { return FileId(key.Get(1).GetVersion()); }

bool IsBytePosition(const ConstTuple& key) { return key.Get(0).GetUInt8() == kBytePositionKind; }

uint64_t GetPosition(const ConstTuple& key) { return key.Get(2).GetUInt64(); }

}  // namespace FileLockKeys

#include "FileSystem/Locking/FileLockingRecords.h"

#include <cstdint>
#include <ostream>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyRangeLocking/LockedInterval.h"

std::ostream& operator<<(std::ostream& stream, const FileHandle& handle) {
  return WriteFileHandleText(stream, handle.fileId, handle.handle, handle.snapshotId);
}

uint64_t LastByteOfRange(uint64_t offset, uint64_t length) {
  // A length of 0 is the whole-file idiom of POSIX record locks: from the
  // offset to the end of the file however it grows, which the largest
  // position keeps, as no byte lies past it.
  if (length == 0) {
    return UINT64_MAX;
  }
  const bool wraps = length - 1 > UINT64_MAX - offset;
  if (wraps) {
    ORVIK_THROW(InvalidArgumentException("The byte range runs past the largest offset"),
                "offset " + std::to_string(offset) + " length " + std::to_string(length));
  }
  return offset + length - 1;
}

std::ostream& operator<<(std::ostream& stream, const LockFileParams& params) {
  return stream << params.handle << " Offset: " << params.offset << " Length: " << params.length
                << " WaitType: " << (params.waitType == WaitType::Blocking ? "Blocking" : "NonBlocking")
                << " LockType: " << params.lockType;
}

std::ostream& operator<<(std::ostream& stream, const UnlockFileParams& params) {
  stream << params.handle << " ";
  if (!params.range) {
    return stream << "All byte ranges";
  }
  return stream << "Offset: " << params.range->offset << " Length: " << params.range->length;
}

FileLockEntry FileLockEntryFromListRecord(const ConstTuple& key, const ConstTuple& value) {
  // Listings come from the hub: elements are read only once the bytes are
  // known to hold whole elements.
  if (!key.IsValid() || !value.IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Invalid file lock record"));
  }
  FileLockEntry entry;
  if (key.Get(0).GetUInt8() != 1) {
    return entry;
  }
  entry.fileId = FileId(key.Get(1).GetVersion());
  entry.owner = KeyRangeLocking::LockOwner::ForNode(key.Get(2).GetUInt32());
  entry.lockType = static_cast<KeyRangeLocking::LockType>(value.Get(0).GetUInt8());
  entry.lockTime = value.Get(1).GetUInt64();
  return entry;
}

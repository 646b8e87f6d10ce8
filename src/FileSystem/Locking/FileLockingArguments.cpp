/*
 * Plain conversions from texts and numbers to lock types and request records. No call is sent from
 * here, so a refused text fails before any lock is asked for.
 */
#include "FileSystem/Locking/FileLockingArguments.h"

#include <stdexcept>

namespace FileLockingArguments {

using KeyRangeLocking::LockType;

// Matching is exact and case-sensitive: "Shared" throws.
LockType ByteRangeLockType(const std::string& text) {
  if (text == "exclusive") {
    return LockType::Exclusive;
  }
  if (text == "shared" || text == "read") {
    return LockType::ProtectedRead;
  }
  if (text == "write") {
    return LockType::ProtectedWrite;
  }
  throw std::invalid_argument("Invalid lock type: " + text + ". Use 'exclusive', 'shared', 'read', or 'write'.");
}

LockType OpenLockType(const std::string& text) {
  // Weaker than the same word for a byte range, which gives ProtectedRead.
  if (text == "shared") {
    return LockType::ConcurrentRead;
  }
  if (text == "exclusive") {
    return LockType::Exclusive;
  }
  return LockType::Nil;
}

LockFileParams MakeLockFileParams(const FileHandle& handle, uint64_t offset, uint64_t length,
                                  const std::string& lockType, bool blocking) {
  LockFileParams params;
  params.handle = handle;
  params.offset = offset;
  params.length = length;
  params.waitType = blocking ? WaitType::Blocking : WaitType::NonBlocking;
  // A throw here drops the half-filled local, so no caller sees it.
  params.lockType = ByteRangeLockType(lockType);
  return params;
}

// FileLockingClient releases only an exactly matching range: a lock of offset 100, length 50 is
// not released by 100, 20.
UnlockFileParams MakeUnlockFileParams(const FileHandle& handle, uint64_t offset, uint64_t length) {
  return UnlockFileParams{handle, UnlockFileParams::Range{offset, length}};
}

UnlockFileParams MakeUnlockAllParams(const FileHandle& handle) { return UnlockFileParams{handle, std::nullopt}; }

}  // namespace FileLockingArguments

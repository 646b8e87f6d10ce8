// How the Python bindings turn their arguments into file-locking requests:
// the lock-type texts of byte-range locks and of opens.
#pragma once

#include <cstdint>
#include <string>

#include "FileSystem/Locking/FileLockingRecords.h"

namespace FileLockingArguments {

/// "exclusive" gives Exclusive, "shared" and "read" ProtectedRead, "write"
/// ProtectedWrite. Any other text throws std::invalid_argument "Invalid lock
/// type: <text>. Use 'exclusive', 'shared', 'read', or 'write'.".
KeyRangeLocking::LockType ByteRangeLockType(const std::string& text);

/// The lock type of an open: "shared" gives ConcurrentRead, "exclusive"
/// Exclusive, any other text (the empty default included) Nil.
KeyRangeLocking::LockType OpenLockType(const std::string& text);

/// The request of a byte-range lock: blocking true waits, false makes one
/// attempt. Throws as ByteRangeLockType.
LockFileParams MakeLockFileParams(const FileHandle& handle, uint64_t offset, uint64_t length,
                                  const std::string& lockType, bool blocking);

/// The release of one range of the handle.
UnlockFileParams MakeUnlockFileParams(const FileHandle& handle, uint64_t offset, uint64_t length);

/// The release of every byte range of the handle.
UnlockFileParams MakeUnlockAllParams(const FileHandle& handle);

}  // namespace FileLockingArguments

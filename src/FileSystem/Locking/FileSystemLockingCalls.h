// What the file-locking clients ask of the file-system actor: files worth
// locking together with a file, and the standard prelock generators built on
// those questions.
#pragma once

#include <cstdint>
#include <vector>

#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Locking/FileLockingRecords.h"

namespace PrelockListGen {

/// Nothing to prelock.
extern const Func Empty;
/// The file-system actor's ListLockableSiblings of the file.
extern const Func LockableSiblings;
/// The ids the file-system actor draws ahead for the next directories made
/// under a lock, which take them (FileSystemInternal::GenerateFutureFileIds):
/// none while it holds enough of them.
extern const Func FutureDirectoryIds;

}  // namespace PrelockListGen

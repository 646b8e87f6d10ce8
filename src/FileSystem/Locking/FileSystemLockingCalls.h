// What the file-locking clients ask of the file-system actor: files worth
// locking together with a file, and the standard prelock generators built on
// those questions.
#pragma once

#include <cstdint>
#include <vector>

#include "FileSystem/Locking/FileLockingRecords.h"

/// Served by the file-system actor.
class FileSystemInternal {
 public:
  virtual ~FileSystemInternal() = default;
  /// Other files worth locking together with `file`.
  virtual PrelockListGen::FilePrelockList ListLockableSiblings(const FileId& file) = 0;
  /// The ids that the next `count` files created will take.
  virtual PrelockListGen::FilePrelockList GenerateFutureFileIds(uint32_t count) = 0;
  /// Drops the cached contents of the files; may throw.
  virtual void InvalidateCache(const std::vector<FileId>& files) = 0;
  /// Writes the pending changes of the files out; may throw.
  virtual void SyncFiles(const std::vector<FileId>& files) = 0;
  /// Writes every pending change out; may throw.
  virtual void SyncAll() = 0;
};

namespace PrelockListGen {

/// Nothing to prelock.
extern const Func Empty;
/// The file-system actor's ListLockableSiblings of the file.
extern const Func LockableSiblings;
/// The file-system actor's next 100 future file ids.
extern const Func FutureFileIds;
/// FutureFileIds followed by LockableSiblings.
extern const Func SiblingsAndFutureFileIds;

}  // namespace PrelockListGen

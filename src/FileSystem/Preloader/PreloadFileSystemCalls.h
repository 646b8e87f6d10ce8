// What the entry iterators ask of the file-system actor: whole directory
// listings with the children's keys, and the stored entry of an id. The
// file-system actor serves it beside the manager's PreloadFileSystem; the
// name of the interface it answers as is taken by another area's calls, so
// this one lives in a namespace of its own.
#pragma once

#include <utility>
#include <vector>

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Platform/SecureString.h"

namespace Preload {

/// A whole directory in one answer: each child with its key, in the order
/// of the listing; `offline` when the metadata the listing needs could not
/// be read.
struct PreloadDirEntriesResult {
  std::vector<std::pair<FsEntry, SecureString>> entries;
  bool offline = false;
};

/// The stored entry of an id (a nil id when there is none) and whether the
/// metadata could not be read.
struct FsEntryResult {
  FsEntry entry;
  bool offline = false;
};

/// The directory questions of a walk, sent at priority -5.
class FileSystemInternal {
 public:
  virtual ~FileSystemInternal() = default;
  virtual PreloadDirEntriesResult ReadDirForPinning(const FileId& id, const uint32_t& snapshotId) = 0;
  /// All ones as the snapshot id: the live tree.
  virtual FsEntryResult GetEncryptedEntry(const FileId& id, const uint32_t& snapshotId) = 0;
};

}  // namespace Preload

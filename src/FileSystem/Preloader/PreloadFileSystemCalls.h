// What the preloaders and their entry iterators ask of the file-system actor:
// whole directory listings with the children's keys, the stored entry of an
// id, the roots pinned in their own right, and the virtual tree of shares.
// The file-system actor serves these interfaces; each area declares the
// calls it makes, so these live in a namespace of their own.
#pragma once

#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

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

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// The ids of the entries pinned in their own right.
  virtual std::vector<FileId> GetPinnedRootIds() = 0;
  /// The entries directly under a directory, in the file system's order; the
  /// empty path is the root.
  virtual std::vector<FsEntry> ReadDir(const boost::filesystem::path& path) = 0;
};

class FileSystemControl {
 public:
  virtual ~FileSystemControl() = default;
  /// Whether the root is a virtual directory of shares.
  virtual bool IsVirtualRoot() = 0;
};

}  // namespace Preload

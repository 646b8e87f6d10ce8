// Keeps writers away from external files: a file whose content stays in an
// S3 object or behind a URL is not the kelsum's to change, so every access
// that asks to write one is refused, whatever the kelsum's switch of the
// feature says (a kelsum that turns the feature off keeps its external
// files, and they must not become writable). Whether a file is external
// costs a metadata lookup, so the verdict per file is remembered in a
// bounded recency cache; a verdict never changes for the life of a file, so
// only eviction or a later put replaces it.
#pragma once

#include <cstddef>
#include <functional>

#include "Common/BasicTypes/LruMap.h"
#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FileSystemRecords.h"

/// Owned by the file-system actor and used on its turns only: no lock.
class ExternalFileWriteGuard {
 public:
  static constexpr size_t kCapacity = 1000;

  /// Whether the file is external; asked only when no verdict is cached. May
  /// suspend the calling actor; what it throws reaches the caller of Allows.
  using ExternalTest = std::function<bool(const FileId&)>;

  explicit ExternalFileWriteGuard(ExternalTest isExternal);

  /// True unless `access` asks to write an external file; the caller
  /// refuses. An access that does not write is allowed without a look at the
  /// cache. A cached verdict becomes the most recent; a missing one is asked
  /// for and put first, the least recent dropped beyond the capacity.
  bool Allows(const FileId& id, DesiredAccess::Type access);
  /// Whether the file is external, by the cached verdict or, without one,
  /// by asking and putting the answer as Allows does. Readers use it to
  /// know that the file's content arrives plain.
  bool IsExternal(const FileId& id);
  /// The verdict of a file the file system has just created as an ordinary
  /// one: writable, most recent, replacing an older verdict of the id.
  void PutWritable(const FileId& id);

  /// The number of cached verdicts, at most kCapacity.
  size_t Size() const { return verdicts_.Size(); }

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept;
  };

  ExternalTest isExternal_;
  /// Per file: writable.
  LruMapBase<FileId, bool, FileIdHash> verdicts_{kCapacity};
};

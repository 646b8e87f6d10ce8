// The file-system actor of a kelsum linked read-only: the refusals of the
// read-only stub, and opens and folder synchronisations let through only
// where they cannot change anything. Built in the file-system actor's place
// and hosted under the same name, so callers tell the two apart only by the
// refusals.
#pragma once

#include "FileSystem/SnapshotMode/FileSystemReadOnlyStub.h"

class FileSystemReadOnlyActor : public FileSystemReadOnlyStub {
 public:
  /// The file-system actor's arguments, passed on unchanged; logs
  /// "Instantiating FileSystemReadOnlyActor" at info level.
  FileSystemReadOnlyActor(const FileSystemContext& context, const FileSystemParams& params,
                          const ShareAccessList& shares, const Config::SettingList& settings);
  ~FileSystemReadOnlyActor() override;

  /// Only reading (access 1) without creating; anything else is refused
  /// before any lookup, so a missing path opened to write gives the
  /// read-only error, not a not-found error.
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking, bool create) override;
  /// Only direction 1, which takes the kelsum's changes.
  void SyncFolder(const FileId& folder, SyncDirection direction) override;
};

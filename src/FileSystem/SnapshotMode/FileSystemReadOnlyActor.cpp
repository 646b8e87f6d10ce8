/*
 * Puts a read-only guard in front of the file-system actor: Open and SyncFolder reject what is not
 * permitted and forward the rest to FileSystemActor's own implementation.
 */
#include "FileSystem/SnapshotMode/FileSystemReadOnlyActor.h"

#include "Common/Logging/Logger.h"

FileSystemReadOnlyActor::FileSystemReadOnlyActor(const FileSystemContext& context, const FileSystemParams& params,
                                                 const ShareAccessList& shares, const Config::SettingList& settings)
    : FileSystemReadOnlyStub(context, params, shares, settings) {
  // The file-system actor's own logger, by its name.
  ORVIK_LOG_INFO(Logger("FileSystem"), "Instantiating FileSystemReadOnlyActor");
}

FileSystemReadOnlyActor::~FileSystemReadOnlyActor() = default;

FileHandle FileSystemReadOnlyActor::Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                                         bool create) {
  // Tests for equality, not for a bit, so read combined with any other access is refused too, as
  // is a plain read that asks for creation.
  if (access != DesiredAccess::kRead || create) {
    RaiseReadOnlyError();
  }
  return FileSystemActor::Open(path, DesiredAccess::kRead, locking, false);
}

void FileSystemReadOnlyActor::SyncFolder(const FileId& folder, SyncDirection direction) {
  // Direction 1 alone is let through.
  if (static_cast<uint8_t>(direction) != 1) {
    RaiseReadOnlyError();
  }
  FileSystemActor::SyncFolder(folder, direction);
}

// The text form of an open file handle, as log lines of the file-system
// facade and the file-locking client show it.
#pragma once

#include <cstdint>
#include <ostream>

#include "Common/FileId/FileId.h"

/// The snapshot id of a handle on the live file system.
inline constexpr uint32_t kLiveFileSystemSnapshotId = 0xFFFFFFFF;

/// Writes "File id: <id> file handle: <handle>", then " (snapshot: <id>)"
/// unless the snapshot id is kLiveFileSystemSnapshotId; no line end. The id
/// is written by the stream operator of FileId ("<nil>" for the nil id).
/// This is the body of `operator<<(std::ostream&, const FileHandle&)`, which
/// lives next to FileHandle and passes its three fields here.
inline std::ostream& WriteFileHandleText(std::ostream& stream, const FileId& fileId, uint64_t handle,
                                         uint32_t snapshotId) {
  stream << "File id: " << fileId << " file handle: " << handle;
  if (snapshotId != kLiveFileSystemSnapshotId) {
    stream << " (snapshot: " << snapshotId << ")";
  }
  return stream;
}

#include "ConfigManager/FileHandleText.h"

#include <ostream>

#include "Common/FileId/FileId.h"

std::ostream& WriteFileHandleText(std::ostream& stream, const FileId& fileId, uint64_t handle,
                                  uint32_t snapshotId) {
  stream << "File id: " << fileId << " file handle: " << handle;
  if (snapshotId != kLiveFileSystemSnapshotId) {
    stream << " (snapshot: " << snapshotId << ")";
  }
  return stream;
}

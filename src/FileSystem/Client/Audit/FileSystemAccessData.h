// The keys and rights of one entry, as the file-system actor answers them
// on its control side. The paths area cannot name that control interface
// (it belongs to the actor, which stands on this area), so the actor also
// serves this one: its one method has the control method's name and
// signature, and the actor's single body answers both.
#pragma once

#include "Common/FileId/FileId.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"

class FileSystemAccessData {
 public:
  virtual ~FileSystemAccessData() = default;

  /// The entry's keys and rights (CryptoException or AuthorizationException
  /// when the user has none).
  virtual ShareAccess::Access GetAccessData(const FileId& id) const = 0;
};

// What file locking reads of the file-system actor's path manager: where an
// entry is and what kind it is, by its id. Implemented by the file-system
// actor over its path manager (a name of its own: the path manager's
// interface is another class); used only on its actor.
#pragma once

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "ConfigManager/Client/FsEntryType.h"

class FileLockingPaths {
 public:
  virtual ~FileLockingPaths() = default;
  /// The entry's full path; throws when the entry is unknown.
  virtual boost::filesystem::path GetEntryFullPath(const FileId& id) = 0;
  /// The kind of the entry; throws when the entry is unknown.
  virtual FsEntry::Type GetEntryType(const FileId& id) = 0;
};
